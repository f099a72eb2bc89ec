// The monotonic clock in whole milliseconds, for intervals and time-outs.
#pragma once

#include <chrono>
#include <cstdint>

namespace kuv {

inline int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace kuv
