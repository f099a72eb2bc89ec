#include "status/hashrate_sampler.h"

#include <gtest/gtest.h>

#include <functional>

namespace kuv {
namespace {

// Feeds one sample a second from t = 0 to `seconds`, with the per-thread counters that
// `count(thread, second)` gives.
void Feed(HashrateSampler& sampler, int threads, int seconds,
          const std::function<uint64_t(int, int)>& count, int64_t step_ms = 1000) {
  for (int64_t ms = 0; ms <= int64_t(seconds) * 1000; ms += step_ms) {
    std::vector<uint64_t> counters;
    for (int t = 0; t < threads; ++t) counters.push_back(count(t, int(ms / 1000)));
    sampler.Add(ms, 1700000000 + ms / 1000, counters);
  }
}

TEST(HashrateSampler, WindowsSeeOnlyTheirOwnStretchOfTime) {
  // Thread 0 runs at 100 H/s for 14 minutes, then at 10 H/s; thread 1 at 5 H/s throughout.
  HashrateSampler sampler(2);
  const int switch_at = 14 * 60;
  Feed(sampler, 2, 20 * 60, [&](int t, int s) -> uint64_t {
    if (t == 1) return uint64_t(5 * s);
    return s <= switch_at ? uint64_t(100 * s) : uint64_t(100 * switch_at + 10 * (s - switch_at));
  });
  const HashrateSnapshot snap = sampler.Snapshot();
  ASSERT_EQ(snap.threads.size(), 2u);
  EXPECT_DOUBLE_EQ(snap.threads[0].seconds10, 10);
  EXPECT_DOUBLE_EQ(snap.threads[0].seconds60, 10);
  // The last 15 minutes: 9 minutes at 100 H/s, then 6 at 10 H/s.
  EXPECT_DOUBLE_EQ(snap.threads[0].minutes15, (100.0 * 540 + 10.0 * 360) / 900);
  EXPECT_DOUBLE_EQ(snap.threads[1].seconds10, 5);
  EXPECT_DOUBLE_EQ(snap.threads[1].minutes15, 5);
  EXPECT_DOUBLE_EQ(snap.total.seconds60, 15);
  EXPECT_DOUBLE_EQ(snap.total.minutes15, snap.threads[0].minutes15 + 5);
  EXPECT_EQ(snap.thread_hashes[1], uint64_t(5 * 20 * 60));
}

TEST(HashrateSampler, RatesFollowTheClockNotTheSampleCount) {
  struct Case {
    const char* name;
    int seconds;
    int64_t step_ms;
  };
  // A young run (every window covers all of it) and samples at uneven intervals.
  const Case kCases[] = {{"young run", 4, 1000}, {"samples every 1.7 s", 200, 1700}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HashrateSampler sampler(1);
    // 25 H/s, read from the clock: a counter at t ms holds 25 * t / 1000 hashes.
    for (int64_t ms = 0; ms <= int64_t(c.seconds) * 1000; ms += c.step_ms)
      sampler.Add(ms, ms / 1000, {uint64_t(ms / 40)});
    const HashrateSnapshot snap = sampler.Snapshot();
    EXPECT_NEAR(snap.total.seconds10, 25, 0.01);
    EXPECT_NEAR(snap.total.seconds60, 25, 0.01);
    EXPECT_NEAR(snap.total.minutes15, 25, 0.01);
  }
}

TEST(HashrateSampler, NothingSampledYetGivesZeroes) {
  HashrateSampler sampler(3);
  const HashrateSnapshot snap = sampler.Snapshot();
  EXPECT_EQ(snap.threads.size(), 3u);
  EXPECT_EQ(snap.total.seconds10, 0);
  EXPECT_TRUE(sampler.History().empty());
  sampler.Add(1000, 1, {7, 7, 7});  // one sample is no interval yet
  EXPECT_EQ(sampler.Snapshot().total.seconds60, 0);
}

TEST(HashrateSampler, HistoryKeepsOneTenSecondPointForTheLastHour) {
  HashrateSampler sampler(1);
  // 2 hours; the rate in H/s equals the hour the sample falls in, plus one.
  uint64_t count = 0;
  for (int s = 0; s <= 2 * 3600; ++s) {
    if (s > 0) count += uint64_t(1 + (s - 1) / 3600);
    sampler.Add(int64_t(s) * 1000, 1700000000 + s, {count});
  }
  const std::vector<HistoryPoint> history = sampler.History();
  ASSERT_EQ(history.size(), 360u);
  EXPECT_EQ(history.back().unix_seconds, 1700000000 + 7200);
  EXPECT_EQ(history.front().unix_seconds, 1700000000 + 3610);
  for (size_t i = 1; i < history.size(); ++i)
    EXPECT_EQ(history[i].unix_seconds - history[i - 1].unix_seconds, 10);
  for (const HistoryPoint& point : history) EXPECT_DOUBLE_EQ(point.rate, 2);
}

}  // namespace
}  // namespace kuv
