/*
 * Cuts the dataset's items into contiguous shares, lets a pool of threads claim them from an
 * atomic counter, and turns counts of finished items into percentages, estimates and text. The
 * building and the display come in as callbacks, so the scheduling knows nothing of either.
 * BuildInShares reports a bare item count, which MeasureDatasetProgress combines with the total
 * and the elapsed time into the figures that the two text functions print.
 */
#include "engine/dataset_build.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace kuv {

namespace {

constexpr int kBarWidth = 12;

}  // namespace

// Ten items in 4 shares give 2 items each, except that the last starts at 6 and takes 4. With
// fewer items than shares, every share but the last is empty.
std::vector<DatasetShare> DatasetShares(unsigned long item_count, int share_count) {
  const unsigned long count = share_count > 1 ? static_cast<unsigned long>(share_count) : 1;
  const unsigned long share = item_count / count;
  std::vector<DatasetShare> shares(count);
  for (unsigned long i = 0; i < count; ++i) {
    shares[i].start = i * share;
    shares[i].count = share;
  }
  // The last share also covers what the integer division left over.
  shares.back().count = item_count - shares.back().start;
  return shares;
}

int DatasetBuildThreads() {
  const unsigned hardware_threads = std::thread::hardware_concurrency();
  return hardware_threads == 0 ? 1 : int(hardware_threads);
}

void BuildInShares(const std::vector<DatasetShare>& shares, int threads,
                   const std::function<void(const DatasetShare&)>& build_share, int64_t interval_ms,
                   const std::function<void(uint64_t done)>& on_progress) {
  std::atomic<size_t> next_share{0};
  std::atomic<uint64_t> done_items{0};
  std::mutex finish_mutex;
  std::condition_variable finished;
  int builders_left = 0;  // under finish_mutex

  auto build = [&] {
    // The atomic increment gives each index to exactly one thread; a thread stops at its first
    // index past the end.
    for (size_t i = next_share.fetch_add(1); i < shares.size(); i = next_share.fetch_add(1)) {
      build_share(shares[i]);
      done_items.fetch_add(shares[i].count);
    }
  };

  const int wanted = threads > 1 ? threads : 1;
  // Declared after the mutex, the condition variable and the counters that the threads use by
  // reference, so the joins in its destructor run while those still exist.
  std::vector<std::jthread> builders;
  builders.reserve(size_t(wanted));
  for (int t = 0; t < wanted; ++t) {
    {
      std::lock_guard<std::mutex> lock(finish_mutex);
      // Counted before the thread starts, so that a builder finishing at once cannot take the
      // count below zero.
      ++builders_left;
    }
    try {
      builders.emplace_back([&] {
        build();
        std::lock_guard<std::mutex> lock(finish_mutex);
        if (--builders_left == 0) finished.notify_all();
      });
    } catch (const std::system_error&) {
      // No more threads to be had: the ones already running take the remaining shares.
      std::lock_guard<std::mutex> lock(finish_mutex);
      --builders_left;
      break;
    }
  }
  // Not one thread could be started: the caller builds everything itself, and on_progress is not
  // called.
  if (builders.empty()) {
    build();
    return;
  }

  const auto interval = std::chrono::milliseconds(interval_ms > 0 ? interval_ms : 1);
  std::unique_lock<std::mutex> lock(finish_mutex);
  // False means the interval passed with builders still at work. The lock is released around
  // on_progress so that a slow display does not hold up a finishing builder.
  while (!finished.wait_for(lock, interval, [&] { return builders_left == 0; })) {
    lock.unlock();
    on_progress(done_items.load());
    lock.lock();
  }
  // The jthreads join on the way out; each has already finished its last share.
}

DatasetProgress MeasureDatasetProgress(uint64_t done, uint64_t total, int64_t elapsed_ms) {
  DatasetProgress progress;
  if (elapsed_ms < 0) elapsed_ms = 0;
  progress.elapsed_seconds = elapsed_ms / 1000;
  if (total == 0 || done >= total) {
    progress.percent = 100;
    progress.remaining_seconds = 0;
    return progress;
  }
  // Here done < total, so this is at most 99. With 256 of 1024 items done after 10 s it gives 25,
  // and the estimate below is 10 * 768 / 256 = 30 s.
  progress.percent = int(done * 100 / total);
  if (done > 0) {
    // At the average rate so far: elapsed * (items left / items done), to the nearest second.
    const double remaining_ms = double(elapsed_ms) * double(total - done) / double(done);
    progress.remaining_seconds = int64_t(remaining_ms / 1000.0 + 0.5);
  }
  return progress;
}

std::string PlainProgressText(const DatasetProgress& progress) {
  char text[96];
  std::snprintf(text, sizeof text, "dataset %3d%% built, %llds elapsed", progress.percent,
                static_cast<long long>(progress.elapsed_seconds));
  return text;
}

std::string InPlaceProgressText(const DatasetProgress& progress) {
  // Rounded down: 42% fills 42 * 12 / 100 = 5 of the 12 places.
  const int filled = progress.percent * kBarWidth / 100;
  const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '-');
  char estimate[48] = ", estimating";
  if (progress.remaining_seconds >= 0) {
    std::snprintf(estimate, sizeof estimate, ", about %llds left",
                  static_cast<long long>(progress.remaining_seconds));
  }
  char text[128];
  std::snprintf(text, sizeof text, "dataset [%s] %3d%%  %llds elapsed%s", bar.c_str(),
                progress.percent, static_cast<long long>(progress.elapsed_seconds), estimate);
  return text;
}

}  // namespace kuv
