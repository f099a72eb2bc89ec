// Hash rates over the last 10 s, 60 s and 15 min, in total and per thread, and one
// 10-second sample of the total rate for the last hour, from the workers' hash counters.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace kuv {

// Hashes per second over each window.
struct HashrateWindows {
  double seconds10 = 0;
  double seconds60 = 0;
  double minutes15 = 0;
};

struct HistoryPoint {
  int64_t unix_seconds = 0;  // the end of the 10-second interval
  double rate = 0;           // total hashes per second over it
};

struct HashrateSnapshot {
  HashrateWindows total;
  std::vector<HashrateWindows> threads;
  std::vector<uint64_t> thread_hashes;  // the counters at the latest sample
};

// Fed about once a second by one thread, read by others; every member takes the lock.
// A window longer than the run so far covers the run so far.
class HashrateSampler {
 public:
  static constexpr int64_t kHistoryIntervalMs = 10000;
  static constexpr size_t kHistoryPoints = 360;  // one hour

  explicit HashrateSampler(int threads);

  // Records every thread's counter as read at `steady_ms` (monotonic); `unix_seconds`
  // dates the history point this sample may complete.
  void Add(int64_t steady_ms, int64_t unix_seconds, const std::vector<uint64_t>& counters);
  HashrateSnapshot Snapshot() const;
  // Oldest first.
  std::vector<HistoryPoint> History() const;

 private:
  struct Sample {
    int64_t steady_ms = 0;
    uint64_t total = 0;
    std::vector<uint64_t> counters;
  };

  mutable std::mutex mutex_;
  size_t threads_;
  std::deque<Sample> samples_;  // the last 15 minutes, and the one just before them
  std::deque<HistoryPoint> history_;
  bool have_history_start_ = false;
  int64_t history_start_ms_ = 0;
  uint64_t history_start_total_ = 0;
};

}  // namespace kuv
