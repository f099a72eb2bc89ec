#include "mining/worker.h"

#include <gtest/gtest.h>
#include <randomx.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/target.h"
#include "engine/randomx_engine.h"
#include "mining/job_intake.h"
#include "mining/pause.h"
#include "mining/shared_state.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;

TEST(WorkerExtranonce2, LaysTheIndexOutForEverySize) {
  struct Case {
    int index;
    int size;
    const char* want;
  };
  const Case cases[] = {
      {1, 4, "00000001"},
      {1, 8, "0000000100000000"},
      {300, 2, "012c"},
      {0x01020304, 1, "04"},
      {0x01020304, 2, "0304"},
      {0x01020304, 3, "020304"},
      {0x01020304, 4, "01020304"},
      {0x01020304, 5, "0401020300"},
      {0x01020304, 6, "030401020000"},
      {0x01020304, 7, "02030401000000"},
      {0x01020304, 8, "0102030400000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size));
    EXPECT_EQ(ToHex(WorkerExtranonce2(c.index, c.size)), c.want);
  }
}

struct Solution {
  StratumJob job;
  Bytes extranonce2;
  uint32_t nonce;
  bool is_block;
  uint8_t header[80];
  uint64_t hashes_then;  // the shared hash count when the callback ran
};

// A light-mode engine with real VMs, workers started on it, and every solution recorded.
class WorkerRig {
 public:
  explicit WorkerRig(int threads, const Bytes& key = Bytes(32, 7)) : threads_(threads) {
    colour_enabled = false;
    std::string error;
    EXPECT_TRUE(engine.Allocate(threads, false, false, error)) << error;
    EXPECT_TRUE(engine.SetSeed(key, error)) << error;
    EXPECT_TRUE(engine.CreateVMs(threads, error)) << error;
    shared.SetThreadCount(threads);
    shared.on_solution = [this](const StratumJob& job, const Bytes& extranonce2, uint32_t nonce,
                                bool is_block, const uint8_t* header) {
      Solution solution{job, extranonce2, nonce, is_block, {}, shared.TotalHashes()};
      std::memcpy(solution.header, header, 80);
      std::lock_guard<std::mutex> guard(mutex);
      solutions.push_back(solution);
      return accept_blocks;
    };
  }
  ~WorkerRig() { Stop(); }

  void Start() {
    for (int i = 0; i < threads_; ++i)
      workers_.emplace_back(WorkerMain, i, std::ref(engine), std::ref(shared));
  }
  void Stop() {
    shared.running.exchange(false);
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }
  size_t SolutionCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return solutions.size();
  }
  // The hash count once it has stood still for a while: the hashes in flight have ended.
  uint64_t RestingHashes() {
    uint64_t settled = shared.TotalHashes();
    for (int tries = 0; tries < 40; ++tries) {
      std::this_thread::sleep_for(500ms);
      const uint64_t now = shared.TotalHashes();
      if (now == settled) break;
      settled = now;
    }
    return settled;
  }
  // The nonces thread `thread` reported, in order.
  std::vector<uint32_t> NoncesOf(int thread) {
    const std::string extranonce2 = ToHex(WorkerExtranonce2(thread, 4));
    std::vector<uint32_t> nonces;
    std::lock_guard<std::mutex> guard(mutex);
    for (const Solution& s : solutions)
      if (s.job.extranonce2_hex == extranonce2) nonces.push_back(s.nonce);
    return nonces;
  }
  bool WaitForSolutions(size_t count, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (SolutionCount() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  RandomXEngine engine;
  SharedState shared;
  std::mutex mutex;
  std::vector<Solution> solutions;
  bool accept_blocks = true;

 private:
  int threads_;
  std::vector<std::thread> workers_;
};

StratumJob TestJob(const std::string& id, uint32_t nbits, const Bytes& key = Bytes(32, 7)) {
  StratumJob job;
  job.job_id = PeerText(id);
  TryParseHex(
      "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff0e03400d0"
      "3",
      job.coinb1);
  TryParseHex("ffffffff0100f2052a01000000016a00000000", job.coinb2);
  job.extranonce1 = {0xf0, 0x00, 0x00, 0x0d};
  job.extranonce2_size = 4;
  job.version = 0x20000000;
  job.nbits = nbits;
  job.ntime = 1700000000;
  job.seed_hash = key;
  job.height = 200000;
  job.ready = true;
  return job;
}

// Hashes with a VM of our own, independent of the workers' pipeline.
Hash32 HashOnItsOwn(randomx_vm* vm, const uint8_t* header) {
  Hash32 hash;
  randomx_calculate_hash(vm, header, 80, hash.data());
  return hash;
}

constexpr uint32_t kHardBits = 0x1d00ffff;  // no blocks in a test's lifetime
constexpr uint32_t kEasyBits = 0x207fffff;  // about every second hash is a block

TEST(Worker, EverySharePassedOnRehashesBelowTheShareTarget) {
  WorkerRig rig(2);
  rig.shared.difficulty = 1e-12;  // every hash but one in 2^32 is a share
  rig.shared.Publish(TestJob("j1", kHardBits));
  rig.Start();
  ASSERT_TRUE(rig.WaitForSolutions(24));
  rig.Stop();

  const Target share_target = TargetFromDifficulty(1e-12);
  std::set<std::pair<std::string, uint32_t>> seen;
  for (const Solution& s : rig.solutions) {
    EXPECT_FALSE(s.is_block);
    EXPECT_EQ(s.job.extranonce2_hex, ToHex(s.extranonce2));
    uint8_t rebuilt[80];
    s.job.BuildHeader(s.extranonce2, rebuilt);
    WriteLE32(rebuilt + 76, s.nonce);
    EXPECT_EQ(ToHex(rebuilt, 80), ToHex(s.header, 80));
    const Hash32 hash = HashOnItsOwn(rig.engine.WorkerVm(0), s.header);
    EXPECT_TRUE(MeetsTarget(hash.data(), share_target));
    EXPECT_TRUE(seen.insert({s.job.extranonce2_hex, s.nonce}).second) << "duplicate work";
  }
  std::set<std::string> extranonces;
  for (const Solution& s : rig.solutions) extranonces.insert(s.job.extranonce2_hex);
  EXPECT_TRUE(extranonces.count("00000000") || extranonces.count("00000001"));
  for (const std::string& e : extranonces) EXPECT_TRUE(e == "00000000" || e == "00000001") << e;
}

// Every hash is a share here, so the reported nonces show what was hashed: consecutive
// across batches, none twice, and each thread's counter holds exactly its own hashes, also
// when blocks (declined, so the job stays open) interrupt the pipeline.
TEST(Worker, EveryHashCountedIsReportedOnceOnConsecutiveNonces) {
  struct Case {
    const char* name;
    uint32_t nbits;
  };
  const Case kCases[] = {{"shares only", kHardBits}, {"every second hash a block", kEasyBits}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig(2);
    rig.accept_blocks = false;
    rig.shared.difficulty = 1e-12;
    rig.shared.Publish(TestJob("j1", c.nbits));
    rig.Start();
    ASSERT_TRUE(rig.WaitForSolutions(150, 120s));
    rig.Stop();
    for (int thread = 0; thread < 2; ++thread) {
      const std::vector<uint32_t> nonces = rig.NoncesOf(thread);
      EXPECT_EQ(rig.shared.hash_counters[size_t(thread)].hashes.load(), nonces.size());
      size_t gaps = 0;
      for (size_t i = 1; i < nonces.size(); ++i)
        if (uint32_t(nonces[i] - nonces[i - 1]) != 1) ++gaps;
      EXPECT_EQ(gaps, 0u) << "thread " << thread;
    }
    EXPECT_EQ(rig.shared.TotalHashes(), rig.solutions.size());
  }
}

TEST(Worker, AnAcceptedBlockIdlesEveryWorkerUntilTheGenerationChanges) {
  WorkerRig rig(2);
  rig.shared.difficulty = 1e12;  // no plain shares: only blocks reach the callback
  rig.shared.Publish(TestJob("j1", kEasyBits));
  rig.Start();
  ASSERT_TRUE(rig.WaitForSolutions(1));
  // Let the hash in flight on the other worker end: the count must come to rest.
  const uint64_t settled = rig.RestingHashes();
  const size_t solved = rig.SolutionCount();  // two workers may both have found one
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.shared.TotalHashes(), settled);
  EXPECT_EQ(rig.SolutionCount(), solved);
  EXPECT_EQ(rig.shared.solved_generation.load(), rig.shared.job_generation.load());
  EXPECT_GE(rig.shared.blocks.load(), 1u);

  rig.shared.Publish(TestJob("j2", kEasyBits));
  ASSERT_TRUE(rig.WaitForSolutions(solved + 1));
  rig.Stop();
  EXPECT_TRUE(rig.solutions[0].is_block);
  EXPECT_EQ(rig.solutions[solved].job.job_id, "j2");
  // A block handed over re-hashes to a value at or below the block target.
  const Hash32 hash = HashOnItsOwn(rig.engine.WorkerVm(0), rig.solutions[0].header);
  EXPECT_TRUE(MeetsTarget(hash.data(), TargetFromBits(kEasyBits)));
}

TEST(Worker, ABlockTheCallbackDeclinesKeepsTheJobOpen) {
  WorkerRig rig(1);
  rig.accept_blocks = false;
  rig.shared.difficulty = 1e12;
  rig.shared.Publish(TestJob("j1", kEasyBits));
  rig.Start();
  ASSERT_TRUE(rig.WaitForSolutions(3));
  rig.Stop();
  EXPECT_EQ(rig.shared.solved_generation.load(), 0u);
}

TEST(Worker, AJobThatIsNotReadyIsNeverHashed) {
  WorkerRig rig(1);
  StratumJob job = TestJob("j1", kHardBits);
  job.ready = false;
  rig.shared.Publish(job);
  rig.Start();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rig.shared.TotalHashes(), 0u);
  rig.shared.Publish(TestJob("j2", kHardBits));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (rig.shared.TotalHashes() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(rig.shared.TotalHashes(), 0u);
}

// Whatever the reason, a paused worker ends the hash in flight and then hashes nothing until
// no reason holds; it picks the same job up again, with the nonces after the ones it did.
TEST(Worker, APauseStopsTheHashingUntilNoReasonHolds) {
  WorkerRig rig(2);
  rig.shared.difficulty = 1e-12;  // every hash a share: the nonces show what was hashed
  rig.shared.Publish(TestJob("j1", kHardBits));
  rig.Start();
  ASSERT_TRUE(rig.WaitForSolutions(4));
  SetPausedByHand(rig.shared.pause, true, PauseChannel::kSignal);
  SetPausedOnBattery(rig.shared.pause, true);
  // The hash in flight when the pause came still ends: wait for the count to come to rest.
  const uint64_t settled = rig.RestingHashes();
  const size_t solved = rig.SolutionCount();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rig.shared.TotalHashes(), settled);
  EXPECT_EQ(rig.SolutionCount(), solved);
  // One reason gone, the other still holds.
  SetPausedByHand(rig.shared.pause, false, PauseChannel::kSignal);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.shared.TotalHashes(), settled);
  SetPausedOnBattery(rig.shared.pause, false);
  ASSERT_TRUE(rig.WaitForSolutions(solved + 4));
  rig.Stop();
  for (int thread = 0; thread < 2; ++thread) {
    const std::vector<uint32_t> nonces = rig.NoncesOf(thread);
    for (size_t i = 1; i < nonces.size(); ++i)
      EXPECT_EQ(uint32_t(nonces[i] - nonces[i - 1]), 1u) << "thread " << thread;
  }
}

TEST(Worker, ADifficultyChangeRetargetsWithoutANewJob) {
  WorkerRig rig(1);
  rig.shared.difficulty = 1e12;
  rig.shared.Publish(TestJob("j1", kHardBits));
  rig.Start();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.SolutionCount(), 0u);
  rig.shared.SetPoolDifficulty(1e-12);
  // Counted from after the change: read before it, the count would take in whatever a
  // loaded machine let the worker hash between the two lines.
  const int64_t hashes_after_change = int64_t(rig.shared.TotalHashes());
  ASSERT_TRUE(rig.WaitForSolutions(1));
  rig.Stop();
  EXPECT_EQ(rig.solutions[0].job.job_id, "j1");
  // The batch in progress ends after the hash in flight; the next one uses the new target.
  EXPECT_LE(int64_t(rig.solutions[0].hashes_then) - hashes_after_change, 3);
}

TEST(Worker, AKeyChangeWhileHashingGivesSharesUnderTheNewKey) {
  const Bytes first_key(32, 7);
  const Bytes second_key(32, 9);
  WorkerRig rig(2, first_key);
  rig.shared.difficulty = 1e-12;
  rig.shared.Publish(TestJob("old", kHardBits, first_key));
  rig.Start();
  ASSERT_TRUE(rig.WaitForSolutions(4));
  ASSERT_TRUE(PrepareJob(rig.engine, rig.shared, 2, TestJob("new", kHardBits, second_key)));
  const size_t before = rig.SolutionCount();
  ASSERT_TRUE(rig.WaitForSolutions(before + 8));
  rig.Stop();

  // Verify each share under its own job's key with a cache of our own.
  const randomx_flags flags = randomx_get_flags();
  const Target share_target = TargetFromDifficulty(1e-12);
  size_t new_shares = 0;
  for (const Bytes* key : {&first_key, &second_key}) {
    randomx_cache* cache = randomx_alloc_cache(flags);
    ASSERT_NE(cache, nullptr);
    randomx_init_cache(cache, key->data(), key->size());
    randomx_vm* vm = randomx_create_vm(flags, cache, nullptr);
    ASSERT_NE(vm, nullptr);
    for (const Solution& s : rig.solutions) {
      if (s.job.seed_hash != *key) continue;
      if (key == &second_key) ++new_shares;
      const Hash32 hash = HashOnItsOwn(vm, s.header);
      EXPECT_TRUE(MeetsTarget(hash.data(), share_target)) << s.job.job_id.Escaped();
    }
    randomx_destroy_vm(vm);
    randomx_release_cache(cache);
  }
  EXPECT_GE(new_shares, 1u);
}

TEST(Worker, NeverHashesAJobUnderAnotherKeyThanItsOwn) {
  // What a worker sees between a key change and the publish of the job that needs it.
  WorkerRig rig(1, Bytes(32, 7));
  rig.shared.difficulty = 1e-12;
  rig.shared.Publish(TestJob("old-key", kHardBits, Bytes(32, 5)));
  rig.Start();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.shared.TotalHashes(), 0u);
  rig.shared.Publish(TestJob("engine-key", kHardBits, Bytes(32, 7)));
  ASSERT_TRUE(rig.WaitForSolutions(1));
  rig.Stop();
  for (const Solution& s : rig.solutions) EXPECT_EQ(s.job.job_id, "engine-key");
}

TEST(Worker, AWorkerWithoutAVmStopsTheMiner) {
  colour_enabled = false;
  // More workers than VMs: the engine is ready, but worker 3 has none.
  RandomXEngine engine;
  std::string error;
  ASSERT_TRUE(engine.Allocate(1, false, false, error)) << error;
  ASSERT_TRUE(engine.SetSeed(Bytes(32, 7), error)) << error;
  ASSERT_TRUE(engine.CreateVMs(1, error)) << error;
  SharedState shared;
  testing::internal::CaptureStdout();
  WorkerMain(3, engine, shared);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(shared.running.load());
  EXPECT_NE(out.find("error    worker 3 was not given a VM"), std::string::npos) << out;
}

}  // namespace
}  // namespace kuv
