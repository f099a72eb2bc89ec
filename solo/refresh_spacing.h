// How often the node can make the miner fetch a template: whatever sets a fetch off (a
// hashblock notification, a long poll that came back), one starts at most once every
// kMinIntervalMs, and what arrives meanwhile is folded into the next.
#pragma once

#include <cstdint>

namespace kuv {

// The clock is the caller's (SteadyMilliseconds), so tests can drive it. Not thread-safe:
// each user keeps its own, on one thread or under its own lock.
class RefreshSpacing {
 public:
  static constexpr int64_t kMinIntervalMs = 500;

  // Milliseconds from `now_ms` until the next fetch may start; 0 when it may start now
  // (the first one always may).
  int64_t Remaining(int64_t now_ms) const;
  // Whether a fetch may start at `now_ms`; when it may, `now_ms` counts as its start.
  bool Take(int64_t now_ms);

 private:
  bool taken_before_ = false;
  int64_t last_taken_ms_ = 0;
};

}  // namespace kuv
