// The miner's manners on a machine it shares, on a thread of its own while a mining mode
// runs: the keys at a terminal, pausing on battery, and one log line for every change of
// the pause, whoever made it (a signal, a key, the status API, the power supply).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "app/options.h"

namespace kuv {

struct SharedState;

class PauseControl {
 public:
  // Takes the terminal's keys when standard input is one (and lists them in the start-up
  // summary) and starts the thread.
  PauseControl(const Options& options, SharedState& shared);
  // Stops the thread; the terminal is as it was found.
  ~PauseControl();
  PauseControl(const PauseControl&) = delete;
  PauseControl& operator=(const PauseControl&) = delete;

 private:
  void Run();

  const Options options_;
  SharedState& shared_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How often the power supply is read with --pause-on-battery.
inline constexpr int64_t kPowerCheckIntervalMs = 5000;

// The log line for a change of the pause from `before` to `after` (mining/pause.h words),
// or "" when no reason came or went. `battery` says what the power supply last showed.
std::string PauseChangeText(uint32_t before, uint32_t after, const std::string& battery);

}  // namespace kuv
