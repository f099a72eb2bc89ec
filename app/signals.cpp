#include "app/signals.h"

#include <signal.h>

#include "mining/pause.h"

namespace kuv {

std::atomic<bool>* g_running = nullptr;

void OnSignal(int) {
  if (g_running != nullptr) g_running->store(false);
}

StopOnSignal::StopOnSignal(std::atomic<bool>& running) {
  // The flag first: a signal arriving the moment the handler is in must find it.
  g_running = &running;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

StopOnSignal::~StopOnSignal() { g_running = nullptr; }

namespace {

std::atomic<std::atomic<uint32_t>*> g_pause{nullptr};

void OnPauseSignal(int signal_number) {
  std::atomic<uint32_t>* pause = g_pause.load();
  if (pause != nullptr) SetPausedByHand(*pause, signal_number == SIGUSR1, PauseChannel::kSignal);
}

}  // namespace

PauseOnSignal::PauseOnSignal(std::atomic<uint32_t>& pause) {
  g_pause.store(&pause);
  struct sigaction action {};
  action.sa_handler = OnPauseSignal;
  // Neither handler runs inside the other, so the one that ends last is the one delivered
  // last.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGUSR1);
  sigaddset(&action.sa_mask, SIGUSR2);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGUSR2, &action, nullptr);
}

PauseOnSignal::~PauseOnSignal() { g_pause.store(nullptr); }

std::atomic<bool> g_reload_requested{false};

namespace {
void OnReloadSignal(int) { g_reload_requested.store(true); }
}  // namespace

void InstallReloadSignal() {
  struct sigaction action {};
  action.sa_handler = OnReloadSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
}

}  // namespace kuv
