// Building the RandomX dataset in many small shares on every hardware thread, and the
// progress the user sees meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kuv {

// A contiguous run of dataset items, built by one call of the library.
struct DatasetShare {
  unsigned long start = 0;
  unsigned long count = 0;
};
// max(share_count, 1) contiguous shares of item_count / share_count items; the last one also
// takes the remainder.
std::vector<DatasetShare> DatasetShares(unsigned long item_count, int share_count);

// The dataset is cut into this many shares: small enough to count progress by, large enough
// that handing one out costs nothing next to building it.
inline constexpr int kDatasetShareCount = 1024;

// Every hardware thread the machine has, at least one.
int DatasetBuildThreads();

// Runs `build_share` over every share on `threads` threads (at least one), each taking the
// next unclaimed share, so a thread slowed down by other work simply builds fewer. The calling
// thread meanwhile calls `on_progress` with the items of the finished shares every
// `interval_ms` until the last share is done. Returns once every thread has been joined.
void BuildInShares(const std::vector<DatasetShare>& shares, int threads,
                   const std::function<void(const DatasetShare&)>& build_share, int64_t interval_ms,
                   const std::function<void(uint64_t done)>& on_progress);

// Where a build stands, as the user is told.
struct DatasetProgress {
  int percent = 0;                 // 0..100, rounded down: 100 only when every item is done
  int64_t elapsed_seconds = 0;     // whole seconds since the build started
  int64_t remaining_seconds = -1;  // estimate at the rate so far; -1 before anything is done
};
DatasetProgress MeasureDatasetProgress(uint64_t done, uint64_t total, int64_t elapsed_ms);

// "dataset  42% built, 12s elapsed": one log line, for files and pipes.
std::string PlainProgressText(const DatasetProgress& progress);
// "dataset [#####-------]  42%  12s elapsed, about 17s left": the line rewritten in place
// on a terminal; short enough to fit 80 columns behind the time and tag.
std::string InPlaceProgressText(const DatasetProgress& progress);

// How often progress is shown: in place on a terminal, as a log line elsewhere.
inline constexpr int64_t kInPlaceProgressMs = 500;
inline constexpr int64_t kPlainProgressMs = 10000;

}  // namespace kuv
