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

}  // namespace kuv
