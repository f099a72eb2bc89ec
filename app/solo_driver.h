// Solo mining against the user's own node, and --check.
#pragma once

namespace kuv {

struct Options;
struct SharedState;
class RandomXEngine;
class StatusRecord;

// Returns the exit status, 0 or 1.
int RunSolo(const Options& options, RandomXEngine& engine, SharedState& shared, int cores,
            StatusRecord& status);

}  // namespace kuv
