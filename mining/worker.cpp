#include "mining/worker.h"

#include <randomx.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/target.h"
#include "engine/randomx_engine.h"
#include "mining/shared_state.h"

namespace kuv {
namespace {

constexpr uint32_t kBatchSize = 64;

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

// Up to 64 hashes under the engine's read lock. The last hash started is never collected:
// the next batch starts again on exactly that nonce. False when nothing was hashed because
// the engine holds another key than the job's.
bool RunBatch(int index, RandomXEngine& engine, randomx_vm* vm, SharedState& shared, Work& work) {
  while (engine.rebuilding.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  std::shared_lock<std::shared_mutex> read_lock(engine.lock);
  // A key change is made before the job that needs it is published, so between the two the
  // engine already holds the new key while this worker still has the old job. Hashing then
  // would hand out shares and blocks that are valid under no key.
  if (engine.seed != work.job.seed_hash) return false;

  uint8_t* header = work.header;
  WriteLE32(header + 76, work.nonce);
  randomx_calculate_hash_first(vm, header, 80);
  const uint32_t stop = work.nonce + kBatchSize;
  uint8_t hash[32];
  uint8_t display[32];
  do {
    const uint32_t current = work.nonce++;
    WriteLE32(header + 76, work.nonce);
    randomx_calculate_hash_next(vm, header, 80, hash);
    shared.hashes.fetch_add(1, std::memory_order_relaxed);

    std::reverse_copy(hash, hash + 32, display);
    const bool is_block = std::memcmp(display, work.block_target.data(), 32) <= 0;
    const bool is_share = std::memcmp(display, work.share_target.data(), 32) <= 0;
    if (is_block || is_share) {
      uint8_t solved_header[80];
      std::memcpy(solved_header, header, 80);
      WriteLE32(solved_header + 76, current);
      if (is_block) {
        HandleBlockCandidate(index, vm, shared, work, hash, solved_header, current);
        return true;  // the separate hash emptied the VM's pipeline
      }
      if (shared.on_solution)
        shared.on_solution(work.job, work.extranonce2, current, false, solved_header);
    }
  } while (shared.job_generation.load() == work.generation &&
           shared.solved_generation.load() != work.generation && !engine.rebuilding.load() &&
           shared.running.load() && work.nonce != stop);
  return true;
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
  while (shared.running.load() && !engine.vms_ready.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!shared.running.load()) return;

  randomx_vm* vm = size_t(index) < engine.vms.size() ? engine.vms[size_t(index)] : nullptr;
  if (vm == nullptr) {
    LogLine(Colour(kRed), "error", "worker " + std::to_string(index) + " was not given a VM");
    shared.running.exchange(false);
    return;
  }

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
    if (!RunBatch(index, engine, vm, shared, work))
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // the job's successor is near
  }
}

}  // namespace kuv
