// Solo mining against the user's own node, and --check.
#pragma once

namespace kuv {

struct Options;
struct SharedState;
class RandomXEngine;
class StatusRecord;
class Reloader;

// Returns the exit status, 0 or 1. With a `reloader`, reloads are taken while mining (the
// status server and colour; the rest waits for a restart in solo mode).
int RunSolo(const Options& options, RandomXEngine& engine, SharedState& shared, int cores,
            StatusRecord& status, Reloader* reloader);

}  // namespace kuv
