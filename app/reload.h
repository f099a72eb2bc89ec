// Reading the configuration file again while mining (SIGHUP, `systemctl reload`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"

namespace kuv {

// The settings a running miner can take: the pools with their pins, the login, the
// status server's address and token, and colour. In solo mode the pools and the login
// wait for a restart too (the payout address is in every block template).
// The names of settings that differ between `running` and `fresh` and that only a restart
// applies, in the option table's order ("threads", "light", ...).
std::vector<std::string> ChangesNeedingRestart(const Options& running, const Options& fresh);

// Whether two pool entries are the same pool: address, TLS and pins.
bool SamePool(const PoolAddress& a, const PoolAddress& b);
// Whether two pool lists hold the same pools in the same order.
bool SamePools(const std::vector<PoolAddress>& a, const std::vector<PoolAddress>& b);

class Reloader {
 public:
  // `argc`/`argv`: the command line, read again over the file at each reload.
  Reloader(int argc, const char* const* argv, Options running);

  // Restarts the status server with the settings given; false when they cannot be had (the
  // server must then be serving with its previous settings again). Set by the run.
  std::function<bool(const Options& settings)> restart_status_server;

  // Called by the mining mode's loop. After a SIGHUP, at most once a second however many
  // arrive, reads the command line over the file again and runs every check a start runs
  // (CheckRunnable included) on the whole of it, refusing a file with no settings too; only
  // when all pass does it apply the status server and colour. Logs what changed, what waits
  // for a restart, or "reload failed: <why>; the running settings stay". Returns the
  // options the mode should now mine with (only their pools and login can be new) when the
  // reload succeeded, nothing otherwise.
  std::optional<Options> Take(int64_t now_ms);
  // Whether Take would read the file now: a SIGHUP arrived and the last reading is a
  // second old.
  bool Due(int64_t now_ms) const;

  const Options& running() const { return running_; }

 private:
  std::vector<std::string> arguments_;
  Options running_;
  int64_t last_ms_ = 0;
  bool reloaded_once_ = false;
};

}  // namespace kuv
