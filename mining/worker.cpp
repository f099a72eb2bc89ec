#include "mining/worker.h"

#include <pthread.h>
#include <randomx.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/target.h"
#include "engine/randomx_engine.h"
#include "mining/pause.h"
#include "mining/shared_state.h"

namespace kuv {
namespace {

constexpr uint32_t kBatchSize = 64;
// How often a paused worker looks whether it may hash again.
constexpr auto kPausedPoll = std::chrono::milliseconds(50);

// What a worker hashes for one generation.
struct Work {
  uint64_t generation = 0;
  bool have_work = false;
  StratumJob job;
  Bytes extranonce2;
  uint8_t header[80] = {};
  Target share_target{};
  Target block_target{};
  uint32_t nonce = 0;
};

void PrepareWork(int index, SharedState& shared, std::mt19937& random, Work& work) {
  work.extranonce2 = WorkerExtranonce2(index, work.job.extranonce2_size);
  work.job.extranonce2_hex = ToHex(work.extranonce2);
  work.job.BuildHeader(work.extranonce2, work.header);
  work.share_target = TargetFromDifficulty(shared.difficulty.load());
  work.block_target = TargetFromBits(work.job.nbits);
  work.nonce = random();
}

// A hash found at or below the block target: prove it belongs to the header with a
// separate evaluation before anyone acts on it.
void HandleBlockCandidate(int index, randomx_vm* vm, SharedState& shared, Work& work,
                          const uint8_t* hash, const uint8_t* solved_header, uint32_t nonce) {
  // The job was taken care of while this hash was being computed: the block is not needed.
  if (shared.solved_generation.load() == work.generation) return;
  shared.blocks.fetch_add(1);
  const std::string shown = DisplayHex(hash);
  LogLine(Colour(kGreen), "BLOCK",
          "worker " + std::to_string(index) + " solved height " + std::to_string(work.job.height) +
              "! hash " + shown.substr(0, 24) + "...");
  uint8_t check[32];
  randomx_calculate_hash(vm, solved_header, 80, check);
  if (std::memcmp(check, hash, 32) != 0) {
    LogLine(Colour(kRed), "error",
            "the work does not belong to this header. The batch reported " + shown +
                " but hashing the header on its own gives " + DisplayHex(check) +
                ". The block is dropped.");
    shared.solved_generation.exchange(0);
    return;
  }
  const bool taken = shared.on_solution ? shared.on_solution(work.job, work.extranonce2, nonce,
                                                             true, solved_header)
                                        : true;
  if (taken) shared.solved_generation.exchange(work.generation);
}

// Adds one to a counter that only this thread writes: a plain load and store, no locked
// read-modify-write.
void CountHash(HashCounter& counter) {
  counter.hashes.store(counter.hashes.load(std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
}

bool KeepHashing(const RandomXEngine& engine, const SharedState& shared, const Work& work) {
  return shared.job_generation.load() == work.generation &&
         shared.solved_generation.load() != work.generation && !engine.Rebuilding() &&
         shared.running.load() && !Paused(shared.pause.load(std::memory_order_relaxed));
}

enum class Verdict { kNothing, kShare, kBlock };

Verdict Judge(const uint8_t* hash, const Work& work) {
  if (MeetsTarget(hash, work.block_target)) return Verdict::kBlock;
  return MeetsTarget(hash, work.share_target) ? Verdict::kShare : Verdict::kNothing;
}

// Passes a share on, or proves and hands over a block (the proof re-hashes on `vm`, which
// empties its pipeline).
void Report(int index, randomx_vm* vm, SharedState& shared, Work& work, const uint8_t* hash,
            uint32_t nonce, Verdict verdict) {
  if (verdict == Verdict::kNothing) return;
  uint8_t solved_header[80];
  std::memcpy(solved_header, work.header, 80);
  WriteLE32(solved_header + 76, nonce);
  if (verdict == Verdict::kBlock) {
    HandleBlockCandidate(index, vm, shared, work, hash, solved_header, nonce);
  } else if (shared.on_solution) {
    shared.on_solution(work.job, work.extranonce2, nonce, false, solved_header);
  }
}

// Up to 64 hashes under the engine's read lock, on one unbroken pipeline: every hash started
// is collected (the last one with randomx_calculate_hash_last), so the next batch starts on
// the nonce after the last one hashed.
void HashBatch(int index, const RandomXEngine& engine, randomx_vm* vm, SharedState& shared,
               Work& work, HashCounter& counter) {
  uint8_t* header = work.header;
  WriteLE32(header + 76, work.nonce);
  randomx_calculate_hash_first(vm, header, 80);
  const uint32_t stop = work.nonce + kBatchSize;
  uint8_t hash[32];
  for (;;) {
    const uint32_t current = work.nonce++;  // wraps at 2^32
    const bool last = work.nonce == stop || !KeepHashing(engine, shared, work);
    if (last) {
      randomx_calculate_hash_last(vm, hash);
    } else {
      WriteLE32(header + 76, work.nonce);
      randomx_calculate_hash_next(vm, header, 80, hash);
    }
    CountHash(counter);
    const Verdict verdict = Judge(hash, work);
    if (verdict == Verdict::kBlock && !last) {
      // Proving the block re-hashes on this VM, which would discard the hash in flight:
      // collect that one first and judge it after the block.
      uint8_t pending[32];
      randomx_calculate_hash_last(vm, pending);
      CountHash(counter);
      const uint32_t pending_nonce = work.nonce++;
      Report(index, vm, shared, work, hash, current, verdict);
      // A job yields one block: once that one is taken the job is done, and the hash in
      // flight is not handed on (on an easy target it would be a second block for the same
      // height). A block that was not taken leaves the job open, so the hash counts as usual.
      if (shared.solved_generation.load() != work.generation)
        Report(index, vm, shared, work, pending, pending_nonce, Judge(pending, work));
      return;
    }
    Report(index, vm, shared, work, hash, current, verdict);
    if (verdict == Verdict::kBlock || last) return;
  }
}

}  // namespace

Bytes WorkerExtranonce2(int index, int size) {
  Bytes extranonce2(size_t(std::max(size, 0)), 0);
  const uint32_t value = uint32_t(index);
  for (int b = 0; b < std::min(size, 4); ++b)
    extranonce2[size_t(b)] = uint8_t(value >> ((8 * (size - 1 - b)) % 32));
  return extranonce2;
}

void WorkerMain(int index, RandomXEngine& engine, SharedState& shared) {
  // Named so that top -H and /proc tell the hashing threads from the others.
  const std::string name = "kuv-hash-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  while (shared.running.load() && !engine.VmsReady())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!shared.running.load()) return;

  randomx_vm* vm = engine.WorkerVm(index);
  if (vm == nullptr) {
    LogLine(Colour(kRed), "error", "worker " + std::to_string(index) + " was not given a VM");
    shared.running.exchange(false);
    return;
  }

  if (size_t(index) >= shared.hash_counters.size()) {
    LogLine(Colour(kRed), "error",
            "worker " + std::to_string(index) + " was not given a hash counter");
    shared.running.exchange(false);
    return;
  }
  HashCounter& counter = shared.hash_counters[size_t(index)];

  std::mt19937 random(uint32_t(uint32_t(index) * 0x9e3779b1u) ^ uint32_t(SteadyMilliseconds()));
  Work work;
  while (shared.running.load()) {
    const uint64_t generation = shared.job_generation.load();
    if (generation != work.generation) {
      {
        std::lock_guard<std::mutex> guard(shared.job_mutex);
        work.job = shared.job;
      }
      work.generation = generation;
      work.have_work = work.job.ready;
      if (work.have_work) PrepareWork(index, shared, random, work);
    }
    if (!work.have_work || shared.solved_generation.load() == work.generation) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (Paused(shared.pause.load())) {
      std::this_thread::sleep_for(kPausedPoll);
      continue;
    }
    const bool hashed = engine.HashUnderKey(
        work.job.seed_hash, [&] { HashBatch(index, engine, vm, shared, work, counter); });
    if (!hashed)
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // the job's successor is near
  }
}

}  // namespace kuv
