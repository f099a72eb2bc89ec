// Pool mining: the default mode.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kuv {

struct Options;
struct SharedState;
class RandomXEngine;

// What the driver is mining on, kept up to date for whoever reports on it: the index into
// Options::pools (0 = the primary), the state of that connection, and how many pool
// connections have been made since start (comeback probes that were switched to included).
struct PoolStatus {
  std::atomic<size_t> index{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> authorized{false};
  std::atomic<uint64_t> connections{0};
};

// Mines to the pools until the running flag is cleared; returns the exit status (0).
// `status`, when given, is updated as the driver goes.
int RunPool(const Options& options, RandomXEngine& engine, SharedState& shared, int cores,
            PoolStatus* status = nullptr);

}  // namespace kuv
