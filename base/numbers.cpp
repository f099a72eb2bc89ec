#include "base/numbers.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace kuv {

int64_t LeadingIntegerOr(const char* text, int64_t fallback) {
  if (text == nullptr) return fallback;
  char* end = nullptr;
  // long long is 64 bits wherever this builds, so strtoll's own saturation is the int64 one.
  const long long value = std::strtoll(text, &end, 10);
  return end == text ? fallback : int64_t(value);
}

int64_t PositiveIntegerOr(const char* text, int64_t fallback) {
  const int64_t value = LeadingIntegerOr(text, fallback);
  return value < 1 ? fallback : value;
}

int64_t TruncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it would overflow the cast.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace kuv
