// Pool mining: the default mode.
#pragma once

namespace kuv {

struct Options;
struct SharedState;
class RandomXEngine;
class StatusRecord;

// Mines to the pool until the running flag is cleared; returns the exit status (0).
int RunPool(const Options& options, RandomXEngine& engine, SharedState& shared, int cores,
            StatusRecord& status);

}  // namespace kuv
