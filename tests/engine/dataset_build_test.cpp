/*
 * Drives the threaded build with callbacks that only count or wait, so no real dataset is made,
 * and checks the arithmetic and wording of the progress display. DatasetShares cuts the items into
 * ranges; BuildInShares hands each range to the builder on its threads and passes the number of
 * finished items to the report callback. The two callbacks can run at the same time, so what both
 * of them touch is guarded by a mutex.
 */
#include "engine/dataset_build.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kuv {
namespace {

TEST(BuildInSharesTest, BuildsEveryItemExactlyOnceWhateverTheThreadCount) {
  const unsigned long kItems = 10007;  // prime, so the last share is a different size
  struct Case {
    const char* name;
    int shares;
    int threads;
  };
  // 10007 items in 64 shares are 156 each and 179 in the last. With 20000 shares the quotient is
  // 0, so all shares but the last are empty and the last one builds everything.
  const Case kCases[] = {
      {"many shares, three threads", 64, 3}, {"one share, one thread", 1, 1},
      {"zero threads still builds", 16, 0},  {"more threads than shares", 3, 8},
      {"more shares than items", 20000, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Atomic, so that two threads building the same item by mistake would still be counted as 2.
    std::vector<std::atomic<int>> built(kItems);
    BuildInShares(
        DatasetShares(kItems, c.shares), c.threads,
        [&](const DatasetShare& share) {
          for (unsigned long i = share.start; i < share.start + share.count; ++i) ++built[i];
        },
        1, [](uint64_t) {});
    int wrong = 0;
    for (const auto& count : built) wrong += count.load() != 1;
    EXPECT_EQ(wrong, 0);
  }
}

// Share 2 holds its builder until progress has been reported twice while it is held, so the
// second of those reports is known exactly: the items of shares 0 and 1 and nothing of the one
// in progress. (The first may have read its count just before share 2 began.)
TEST(BuildInSharesTest, ReportsTheItemsOfFinishedSharesWhileTheBuildRuns) {
  const std::vector<DatasetShare> shares = DatasetShares(100, 4);  // 25 items each
  std::mutex mutex;
  std::condition_variable reported;
  bool holding = false;
  std::vector<uint64_t> reports;
  std::vector<uint64_t> reports_while_held;
  std::vector<unsigned long> order;
  bool gate_timed_out = false;
  BuildInShares(
      shares, 1,
      [&](const DatasetShare& share) {
        std::unique_lock<std::mutex> lock(mutex);
        order.push_back(share.start);
        if (share.start != 50) return;
        holding = true;
        // Waiting releases the mutex, without which the report callback could never add its entry.
        // The time limit turns a build that reports nothing into a failed test instead of a hang.
        gate_timed_out = !reported.wait_for(lock, std::chrono::seconds(60),
                                            [&] { return reports_while_held.size() >= 2; });
        holding = false;
      },
      1,
      [&](uint64_t done) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(done);
        if (holding) reports_while_held.push_back(done);
        reported.notify_all();
      });
  // Ends the test on a timeout, since index 1 below exists only if two reports came in.
  ASSERT_FALSE(gate_timed_out) << "progress was not reported while a share was being built";
  EXPECT_EQ(order, (std::vector<unsigned long>{0, 25, 50, 75}));
  EXPECT_EQ(reports_while_held[1], 50u);
  // No final report of 100 is demanded, only that the counts never fall and never exceed the
  // total.
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i], reports[i - 1]);
  for (uint64_t done : reports) EXPECT_LE(done, 100u);
}

TEST(DatasetProgressTest, PercentElapsedAndEstimate) {
  struct Case {
    const char* name;
    uint64_t done;
    uint64_t total;
    int64_t elapsed_ms;
    int percent;
    int64_t elapsed_seconds;
    int64_t remaining_seconds;
  };
  // The estimate is the elapsed time multiplied by items left over items done, rounded to the
  // nearest second: 12999 ms at half way gives 13, and 2333 ms left gives 2. Percent is rounded
  // down, so 999 of 1000 shows 99. A remaining time of -1 stands for no estimate.
  const Case kCases[] = {
      {"nothing done yet: no estimate", 0, 1000, 4000, 0, 4, -1},
      {"half in ten seconds", 500, 1000, 10000, 50, 10, 10},
      {"a quarter: three times as long again", 250, 1000, 1000, 25, 1, 3},
      {"elapsed rounds down", 500, 1000, 12999, 50, 12, 13},
      {"a third", 1, 3, 1000, 33, 1, 2},
      {"estimate rounds down below half a second", 3, 10, 1000, 30, 1, 2},
      {"almost done is not 100", 999, 1000, 1000, 99, 1, 0},
      {"done", 1000, 1000, 42000, 100, 42, 0},
      {"nothing to build", 0, 0, 0, 100, 0, 0},
      {"a clock that went back counts as zero", 10, 100, -5, 10, 0, 0},
      {"the real dataset at 40 s", 17039359, 34078719, 40000, 49, 40, 40},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const DatasetProgress p = MeasureDatasetProgress(c.done, c.total, c.elapsed_ms);
    EXPECT_EQ(p.percent, c.percent);
    EXPECT_EQ(p.elapsed_seconds, c.elapsed_seconds);
    EXPECT_EQ(p.remaining_seconds, c.remaining_seconds);
  }
}

TEST(DatasetProgressTest, TextsForThePlainLogAndTheTerminal) {
  struct Case {
    const char* name;
    DatasetProgress progress;
    const char* plain;
    const char* in_place;
  };
  // The bar has twelve steps, rounded down: 8 percent of 12 is 0.96, so none is filled.
  const Case kCases[] = {
      {"start",
       {0, 0, -1},
       "dataset   0% built, 0s elapsed",
       "dataset [------------]   0%  0s elapsed, estimating"},
      {"under one bar step",
       {8, 3, 34},
       "dataset   8% built, 3s elapsed",
       "dataset [------------]   8%  3s elapsed, about 34s left"},
      {"half",
       {50, 41, 41},
       "dataset  50% built, 41s elapsed",
       "dataset [######------]  50%  41s elapsed, about 41s left"},
      {"done",
       {100, 83, 0},
       "dataset 100% built, 83s elapsed",
       "dataset [############] 100%  83s elapsed, about 0s left"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlainProgressText(c.progress), c.plain);
    EXPECT_EQ(InPlaceProgressText(c.progress), c.in_place);
  }
  // Behind the 18 characters of time and tag, the longest line a slow machine could see
  // still fits 80 columns, so the carriage return goes back to its start.
  EXPECT_LE(18 + InPlaceProgressText({99, 9999, 9999}).size(), 80u);
}

}  // namespace
}  // namespace kuv
