#include "mining/shared_state.h"

#include <algorithm>

namespace kuv {

void SharedState::Publish(const StratumJob& new_job) {
  {
    std::lock_guard<std::mutex> guard(job_mutex);
    job = new_job;
  }
  // Bumped after the copy, so a worker that sees the new generation sees the new job.
  job_generation.fetch_add(1);
}

void SharedState::SetThreadCount(int threads) {
  hash_counters = std::vector<HashCounter>(size_t(std::max(threads, 0)));
}

uint64_t SharedState::TotalHashes() const {
  uint64_t total = 0;
  for (const HashCounter& counter : hash_counters)
    total += counter.hashes.load(std::memory_order_relaxed);
  return total;
}

void SharedState::ReadHashCounters(std::vector<uint64_t>& counters) const {
  counters.resize(hash_counters.size());
  for (size_t i = 0; i < hash_counters.size(); ++i)
    counters[i] = hash_counters[i].hashes.load(std::memory_order_relaxed);
}

void SharedState::SetPoolDifficulty(double new_difficulty) {
  difficulty.exchange(new_difficulty);
  job_generation.fetch_add(1);
}

}  // namespace kuv
