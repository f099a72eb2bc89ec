// The meeting point between the side that obtains work and the hashing threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/hex.h"
#include "mining/stratum_job.h"

namespace kuv {

// Called on a worker thread for every share and every re-verified block. `job` is the
// worker's copy with extranonce2_hex set; `header` is the 80 hashed bytes with `nonce` at
// offset 76. For a block, true means it is taken care of and all workers stop this work.
using SolutionCallback = std::function<bool(const StratumJob& job, const Bytes& extranonce2,
                                            uint32_t nonce, bool is_block, const uint8_t* header)>;

// One worker's hash count, alone on its cache line: only its own thread writes it, and no
// other thread's writes land on the same line.
struct alignas(64) HashCounter {
  std::atomic<uint64_t> hashes{0};
};

struct SharedState {
  std::mutex job_mutex;  // guards `job` only
  StratumJob job;
  std::atomic<uint64_t> job_generation{0};
  std::atomic<uint64_t> solved_generation{0};
  std::atomic<double> difficulty{1.0};
  std::atomic<bool> running{true};
  // Why hashing is paused, if it is (mining/pause.h); 0 while it hashes. Beside the other
  // words every hash reads, away from the share counts the driver writes.
  std::atomic<uint32_t> pause{0};
  std::vector<HashCounter> hash_counters;  // one per mining thread; see SetThreadCount
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> lost{0};
  // Solo mode: blocks not needed because another block of ours took their height first.
  std::atomic<uint64_t> superseded{0};
  // Pool mode: shares that were never sent (their session ended first), and shares sent
  // whose answer never came. With accepted and rejected, every share found is counted once.
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> unanswered{0};
  SolutionCallback on_solution;

  // Copies the job in under job_mutex, then bumps the generation.
  void Publish(const StratumJob& new_job);
  // Gives each of `threads` workers its hash counter, all zero. Called before any worker
  // starts; a worker without a counter stops the miner.
  void SetThreadCount(int threads);
  // RandomX results evaluated so far, by all workers.
  uint64_t TotalHashes() const;
  // Each worker's count, one place per worker, into `counters` (resized to fit).
  void ReadHashCounters(std::vector<uint64_t>& counters) const;
  // A pool difficulty change: store, then bump the generation so workers retarget at once.
  void SetPoolDifficulty(double new_difficulty);
};

}  // namespace kuv
