// The clocks: the monotonic one for intervals and time-outs, and the wall clock, which the
// suspend watchdog compares it with.
#pragma once

#include <chrono>
#include <cstdint>

namespace kuv {

// Monotonic; stops while the machine is suspended.
inline int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The same clock in whole milliseconds.
inline int64_t SteadyMilliseconds() { return SteadyNanoseconds() / 1000000; }

// The system's real time; jumps when it is set, and runs on while the machine is suspended.
inline int64_t WallNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kuv
