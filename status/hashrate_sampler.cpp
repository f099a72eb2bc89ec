/*
 * Turns the workers' ever-growing hash counters into rates by subtracting an older sample from the
 * newest one. Add queues a sample and, from the same reading, closes a history interval when one
 * is due. Snapshot and History copy their results out under the mutex that Add takes, so callers
 * can format them without holding it.
 */
#include "status/hashrate_sampler.h"

#include <algorithm>

namespace kuv {
namespace {

constexpr int64_t kWindow10Ms = 10 * 1000;
constexpr int64_t kWindow60Ms = 60 * 1000;
constexpr int64_t kWindow15mMs = 15 * 60 * 1000;

double Rate(uint64_t from, uint64_t to, int64_t milliseconds) {
  // A counter that went backwards gives 0, since the unsigned subtraction would wrap to a huge
  // rate. Otherwise 1000 to 6000 over 2000 ms is 2500 per second.
  if (milliseconds <= 0 || to < from) return 0;
  return double(to - from) * 1000.0 / double(milliseconds);
}

}  // namespace

HashrateSampler::HashrateSampler(int threads) : threads_(size_t(std::max(threads, 0))) {}

void HashrateSampler::Add(int64_t steady_ms, int64_t unix_seconds,
                          const std::vector<uint64_t>& counters) {
  Sample sample;
  sample.steady_ms = steady_ms;
  // Exactly threads_ entries, whatever the caller passed: Snapshot indexes every sample up to
  // threads_.
  sample.counters.assign(threads_, 0);
  for (size_t i = 0; i < threads_ && i < counters.size(); ++i) {
    sample.counters[i] = counters[i];
    sample.total += counters[i];
  }

  std::lock_guard<std::mutex> guard(mutex_);
  // Times in samples_ must strictly increase; a late or repeated reading is dropped before it can
  // touch the history.
  if (!samples_.empty() && steady_ms <= samples_.back().steady_ms) return;
  samples_.push_back(sample);
  // Keep one sample at least 15 minutes old, so that the long window spans all of it.
  while (samples_.size() >= 2 && steady_ms - samples_[1].steady_ms >= kWindow15mMs)
    samples_.pop_front();

  // The first sample only marks where the first interval starts. Later intervals close on the
  // first sample 10 s or more on, and divide by the time that really passed.
  if (!have_history_start_) {
    have_history_start_ = true;
    history_start_ms_ = steady_ms;
    history_start_total_ = sample.total;
  } else if (steady_ms - history_start_ms_ >= kHistoryIntervalMs) {
    history_.push_back(HistoryPoint{
        unix_seconds, Rate(history_start_total_, sample.total, steady_ms - history_start_ms_)});
    if (history_.size() > kHistoryPoints) history_.pop_front();
    history_start_ms_ = steady_ms;
    history_start_total_ = sample.total;
  }
}

HashrateSnapshot HashrateSampler::Snapshot() const {
  std::lock_guard<std::mutex> guard(mutex_);
  HashrateSnapshot snapshot;
  snapshot.threads.assign(threads_, HashrateWindows{});
  snapshot.thread_hashes.assign(threads_, 0);
  if (samples_.empty()) return snapshot;
  const Sample& latest = samples_.back();
  snapshot.thread_hashes = latest.counters;

  // The newest sample at least `window` older than the latest, else the oldest one.
  auto base_for = [&](int64_t window) -> const Sample& {
    // With samples at 0, 1, ... 70 s, the 60 s window stops at the one from 10 s.
    for (auto it = samples_.rbegin(); it != samples_.rend(); ++it)
      if (latest.steady_ms - it->steady_ms >= window) return *it;
    return samples_.front();
  };
  const Sample& base10 = base_for(kWindow10Ms);
  const Sample& base60 = base_for(kWindow60Ms);
  const Sample& base15m = base_for(kWindow15mMs);
  auto windows = [&](auto count) {
    return HashrateWindows{
        Rate(count(base10), count(latest), latest.steady_ms - base10.steady_ms),
        Rate(count(base60), count(latest), latest.steady_ms - base60.steady_ms),
        Rate(count(base15m), count(latest), latest.steady_ms - base15m.steady_ms)};
  };
  snapshot.total = windows([](const Sample& s) { return s.total; });
  for (size_t i = 0; i < threads_; ++i)
    snapshot.threads[i] = windows([i](const Sample& s) { return s.counters[i]; });
  return snapshot;
}

std::vector<HistoryPoint> HashrateSampler::History() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::vector<HistoryPoint>(history_.begin(), history_.end());
}

}  // namespace kuv
