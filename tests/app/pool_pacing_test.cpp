#include "app/pool_pacing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kuv {
namespace {

// Plays connections as the driver reports them and writes down how each ended: F (failed),
// S (short) or R (real), followed by the wait in seconds before the next attempt (none
// after a real session, whose successor goes at once). Events: 'c' connected, 'a'
// authorized, 's' a share accepted, 'w' a real session's length less a millisecond passes,
// 'm' one more millisecond passes, 'e' the connection ends, 'f' a connect fails. The driver
// asks whether the session became real after every poll step: here, after every event.
std::string Play(const std::string& events) {
  ReconnectPacing pacing;
  int64_t now_ms = 1000000;
  uint64_t accepted = 0;
  std::string ends;
  const auto wait = [&] { return std::to_string(pacing.TakeWait() / 1000); };
  for (char event : events) {
    if (!ends.empty() && (event == 'e' || event == 'f')) ends += ' ';
    switch (event) {
      case 'c':
        pacing.Connected(now_ms, accepted);
        break;
      case 'a':
        pacing.Authorized();
        break;
      case 's':
        ++accepted;
        break;
      case 'w':
        now_ms += kRealSessionMs - 1;
        break;
      case 'm':
        now_ms += 1;
        break;
      case 'f':
        ends += "F" + wait();
        break;
      case 'e':
        switch (pacing.Ended()) {
          case SessionEnd::kFailed:
            ends += "F" + wait();
            break;
          case SessionEnd::kShort:
            ends += "S" + wait();
            break;
          case SessionEnd::kReal:
            ends += "R";
            break;
        }
        break;
    }
    pacing.BecameReal(now_ms, accepted);
  }
  return ends;
}

TEST(ReconnectPacing, OnlyARealSessionStartsTheWaitsAgain) {
  ASSERT_EQ(kFirstBackoffMs, 1000);
  ASSERT_EQ(kBackoffCeilingMs, 60000);
  struct Case {
    const char* name;
    std::string events;
    std::string want;
  };
  const Case kCases[] = {
      {"authorizes and closes, for ever", "caecaecaecaecaecaecaecae",
       "S1 S2 S4 S8 S16 S32 S60 S60"},
      {"a session lasting the whole length is real", "caecaecawme", "S1 S2 R"},
      {"the waits start again after a real one", "caecawmecae", "S1 R S1"},
      {"a millisecond short of it is not", "caecawe", "S1 S2"},
      {"an accepted share makes it real at once", "caecasecae", "S1 R S1"},
      {"connected without authorization is a failure, however long", "cwmecae", "F1 S2"},
      {"failures and short sessions share one back-off", "ffcaecee", "F1 F2 S4 F8 F16"},
      {"a share before the connection does not count", "scae", "S1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Play(c.events), c.want);
  }
}

TEST(ReconnectPacing, CountsShortSessionsInARowUntilARealOneOrAnotherPool) {
  ReconnectPacing pacing;
  const auto short_session = [&pacing] {
    pacing.Connected(0, 0);
    pacing.Authorized();
    return pacing.Ended();
  };
  ASSERT_EQ(short_session(), SessionEnd::kShort);
  ASSERT_EQ(short_session(), SessionEnd::kShort);
  pacing.Connected(0, 0);
  ASSERT_EQ(pacing.Ended(), SessionEnd::kFailed);  // in between: neither counted nor a break
  EXPECT_EQ(pacing.short_streak(), 2);

  pacing.Connected(0, 0);
  pacing.Authorized();
  EXPECT_TRUE(pacing.BecameReal(kRealSessionMs, 0));
  EXPECT_FALSE(pacing.BecameReal(kRealSessionMs + 1, 1));  // once per session
  EXPECT_EQ(pacing.short_streak(), 0);
  EXPECT_EQ(pacing.Ended(), SessionEnd::kReal);

  short_session();
  pacing.TakeWait();
  pacing.NewPool();
  EXPECT_EQ(pacing.short_streak(), 0);
  EXPECT_EQ(pacing.TakeWait(), 2 * kFirstBackoffMs);  // a switch keeps the waits growing
  pacing.Restart();
  EXPECT_EQ(pacing.TakeWait(), kFirstBackoffMs);  // a new pool list starts them afresh
}

TEST(ReconnectPacing, StreaksAreLoggedEverMoreRarely) {
  std::vector<int> logged;
  for (int streak = 0; streak <= 100; ++streak) {
    if (StreakIsLogged(streak)) logged.push_back(streak);
  }
  EXPECT_EQ(logged, (std::vector<int>{1, 2, 4, 8, 16, 32, 48, 64, 80, 96}));
}

TEST(AttemptSpacing, OneAttemptPerPoolInEachSpacing) {
  ASSERT_EQ(kAttemptSpacingMs, 1000);
  AttemptSpacing spacing;
  EXPECT_EQ(spacing.Claim("a:1", 5000), 0);
  EXPECT_EQ(spacing.Claim("a:1", 5000), kAttemptSpacingMs);
  EXPECT_EQ(spacing.Claim("a:1", 5999), 1);
  EXPECT_EQ(spacing.Claim("b:1", 5999), 0);  // another pool has a spacing of its own
  EXPECT_EQ(spacing.Claim("a:1", 6000), 0);
  EXPECT_EQ(spacing.Claim("a:1", 6400), 600);  // the attempt at 6000 binds, the refusal not
  EXPECT_EQ(spacing.Claim("b:1", 7000), 0);
}

// The driver and the probe's thread claim the same pool at the same moment: one wins.
TEST(AttemptSpacing, ConcurrentClaimsLetOneThrough) {
  AttemptSpacing spacing;
  for (int64_t now_ms = 0; now_ms < 20 * kAttemptSpacingMs; now_ms += kAttemptSpacingMs) {
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (spacing.Claim("a:1", now_ms) == 0) granted.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(granted.load(), 1) << now_ms;
  }
}

}  // namespace
}  // namespace kuv
