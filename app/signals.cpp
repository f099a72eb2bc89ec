#include "app/signals.h"

#include <signal.h>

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
