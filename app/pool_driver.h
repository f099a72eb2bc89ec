// Pool mining: the default mode.
#pragma once

namespace kuv {

struct Options;
struct SharedState;
class RandomXEngine;
class StatusRecord;

// Mines to the pools until the running flag is cleared; returns the exit status (0).
// `status` is kept up to date with the pool in use and the state of its connection.
int RunPool(const Options& options, RandomXEngine& engine, SharedState& shared, int cores,
            StatusRecord& status);

}  // namespace kuv
