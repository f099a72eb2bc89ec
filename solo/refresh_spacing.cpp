/*
 * Spaces out fetches using the caller's clock; a refused Take leaves the last start unchanged.
 */
#include "solo/refresh_spacing.h"

namespace kuv {

int64_t RefreshSpacing::Remaining(int64_t now_ms) const {
  if (!taken_before_) return 0;
  const int64_t elapsed = now_ms - last_taken_ms_;
  // Taken at 1000, asked at 1200: 300 ms remain.
  return elapsed >= kMinIntervalMs ? 0 : kMinIntervalMs - elapsed;
}

bool RefreshSpacing::Take(int64_t now_ms) {
  if (Remaining(now_ms) > 0) return false;
  taken_before_ = true;
  last_taken_ms_ = now_ms;
  return true;
}

}  // namespace kuv
