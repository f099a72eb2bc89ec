// Pool mining: the default mode.
#pragma once

namespace kuv {

struct Options;
struct SharedState;
class RandomXEngine;
class StatusRecord;
class Reloader;

// Mines to the pools until the running flag is cleared; returns the exit status (0).
// `status` is kept up to date with the pool in use and the state of its connection. With a
// `reloader` (a run with a configuration file), a reload's pools and login are taken while
// mining.
int RunPool(const Options& options, RandomXEngine& engine, SharedState& shared, int cores,
            StatusRecord& status, Reloader* reloader);

}  // namespace kuv
