// SIGINT and SIGTERM ask the mining modes to wind down, SIGHUP to read the configuration
// file again; the handlers only set flags.
#pragma once

#include <atomic>
#include <cstdint>

namespace kuv {

// Points at the running flag of the one SharedState; read only by the signal handler.
extern std::atomic<bool>* g_running;

// Clears the flag g_running points at, if any. Prints, allocates and exits nothing.
void OnSignal(int signal_number);

// For the lifetime of a mining mode: points g_running at `running`, installs OnSignal for
// SIGINT and SIGTERM and ignores SIGPIPE (a write to a socket the peer closed then fails
// instead of ending the process). The handler stays installed afterwards, so the destructor
// points it at nothing rather than at a flag about to go.
class StopOnSignal {
 public:
  explicit StopOnSignal(std::atomic<bool>& running);
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;
};

// For the lifetime of a mining mode: SIGUSR1 pauses the hashing and SIGUSR2 resumes it, by
// hand (mining/pause.h) in the word `pause`. The last signal of a storm decides. The
// handlers stay installed afterwards, pointing at nothing, so a late signal is ignored
// rather than ending the process.
class PauseOnSignal {
 public:
  explicit PauseOnSignal(std::atomic<uint32_t>& pause);
  ~PauseOnSignal();
  PauseOnSignal(const PauseOnSignal&) = delete;
  PauseOnSignal& operator=(const PauseOnSignal&) = delete;
};

// Set by SIGHUP once InstallReloadSignal has run; the mining mode's loop takes it.
extern std::atomic<bool> g_reload_requested;

// From now on SIGHUP sets g_reload_requested instead of ending the process. Only a run
// with a configuration file has anything to read again, so only such a run calls this;
// without one, a hang-up ends the miner as it ends any program.
void InstallReloadSignal();

}  // namespace kuv
