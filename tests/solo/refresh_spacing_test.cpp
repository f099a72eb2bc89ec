/*
 * Walks one RefreshSpacing object through a fixed timeline and checks both the wait it reports and
 * whether it grants a start. The rows share that object, so their order matters: a granted Take
 * sets the start that later rows count from.
 */
#include "solo/refresh_spacing.h"

#include <gtest/gtest.h>

namespace kuv {
namespace {

// One timeline of asks, with what each gives.
TEST(RefreshSpacing, LetsTheFirstThroughThenOnePerInterval) {
  constexpr int64_t kSpacing = RefreshSpacing::kMinIntervalMs;
  struct Step {
    const char* name;
    int64_t now_ms;
    int64_t remaining;
    bool taken;
  };
  const Step steps[] = {
      {"the first starts at once, whatever the clock reads", 100000, 0, true},
      {"the next waits", 100000 + 1, kSpacing - 1, false},
      {"a refused ask does not move the start", 100000 + kSpacing - 1, 1, false},
      {"the interval past, it may start", 100000 + kSpacing, 0, true},
      {"late is fine too", 100000 + 5 * kSpacing, 0, true},
      {"and counts from then", 100000 + 6 * kSpacing - 1, 1, false},
  };
  RefreshSpacing spacing;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Remaining is read before Take, since a granted Take restarts the interval.
    EXPECT_EQ(spacing.Remaining(step.now_ms), step.remaining);
    EXPECT_EQ(spacing.Take(step.now_ms), step.taken);
  }
}

}  // namespace
}  // namespace kuv
