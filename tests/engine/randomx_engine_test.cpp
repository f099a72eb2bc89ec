/*
 * Exercises the RandomX engine with the real library and real memory. An engine is used in a fixed
 * order: Allocate obtains the cache and, in full memory mode, the dataset; SetSeed fills them for
 * a key; CreateVMs then makes the worker VMs. HashUnderKey runs a batch under a read lock and a
 * change of key needs the write lock, so the two cannot overlap. Results are compared with the
 * library's reference hash, a freshly made VM or a dataset the library built itself. The tests of
 * shares and mode text need no engine.
 */
#include "engine/randomx_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace kuv {
namespace {

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The reference vector of the RandomX library: key "test key 000", input "This is a test".
const char kTestVector[] = "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f";

// The VM must already be bound to a filled cache or dataset, because the hash depends on that key
// as well as on the input.
std::string HashHex(randomx_vm* vm, const std::string& input) {
  uint8_t hash[RANDOMX_HASH_SIZE];
  randomx_calculate_hash(vm, input.data(), input.size(), hash);
  return ToHex(hash, sizeof hash);
}

TEST(DatasetSharesTest, SplitsIntoContiguousSharesWithTheRemainderOnTheLast) {
  struct Case {
    const char* name;
    unsigned long items;
    int threads;
    std::vector<std::pair<unsigned long, unsigned long>> want;  // start, count
  };
  // Each share takes the items divided by the threads, rounded down, and the last one adds the
  // rest: 10 over 3 gives 3, 3 and 4. With fewer items than threads the early shares are empty but
  // still present.
  const Case kCases[] = {
      {"three over ten", 10, 3, {{0, 3}, {3, 3}, {6, 4}}},
      {"even split", 10, 2, {{0, 5}, {5, 5}}},
      {"one thread", 10, 1, {{0, 10}}},
      {"zero threads means one", 10, 0, {{0, 10}}},
      {"negative threads means one", 10, -4, {{0, 10}}},
      {"more threads than items", 2, 3, {{0, 0}, {0, 0}, {0, 2}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<unsigned long, unsigned long>> got;
    for (const DatasetShare& share : DatasetShares(c.items, c.threads)) {
      got.emplace_back(share.start, share.count);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DatasetSharesTest, CoverTheRealDatasetExactlyOnce) {
  const unsigned long items = randomx_dataset_item_count();
  for (int threads : {1, 2, 3, 7, 64}) {
    SCOPED_TRACE(threads);
    unsigned long next = 0;
    for (const DatasetShare& share : DatasetShares(items, threads)) {
      // Each share must begin where the one before it ended, which rules out both gaps and
      // overlaps.
      EXPECT_EQ(share.start, next);
      next += share.count;
    }
    EXPECT_EQ(next, items);
  }
}

TEST(ModeTextForTest, NamesTheMemoryModeThenEachFeatureInFixedOrder) {
  struct Case {
    const char* name;
    bool full_memory;
    int flags;
    bool large_pages;
    const char* want;
  };
  // RANDOMX_FLAG_ARGON2 covers both the AVX2 and the SSSE3 bit, and only AVX2 is named then.
  const Case kCases[] = {
      {"light, nothing", false, RANDOMX_FLAG_DEFAULT, false, "light (256 MiB cache)"},
      {"full, nothing", true, RANDOMX_FLAG_FULL_MEM, false, "full memory (2 GiB dataset)"},
      {"everything", true,
       RANDOMX_FLAG_FULL_MEM | RANDOMX_FLAG_JIT | RANDOMX_FLAG_HARD_AES | RANDOMX_FLAG_ARGON2_AVX2,
       true, "full memory (2 GiB dataset), JIT, hardware AES, Argon2/AVX2, large pages"},
      {"AVX2 wins over SSSE3", false, RANDOMX_FLAG_ARGON2, false,
       "light (256 MiB cache), Argon2/AVX2"},
      {"SSSE3 alone", false, RANDOMX_FLAG_HARD_AES | RANDOMX_FLAG_ARGON2_SSSE3, false,
       "light (256 MiB cache), hardware AES, Argon2/SSSE3"},
      // The large-page flag bit says nothing; only the field decides.
      {"large-page bit without the field", false, RANDOMX_FLAG_LARGE_PAGES, false,
       "light (256 MiB cache)"},
      {"large pages, JIT only", false, RANDOMX_FLAG_JIT, true,
       "light (256 MiB cache), JIT, large pages"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModeTextFor(c.full_memory, c.flags, c.large_pages), c.want);
  }
}

TEST(RandomXEngineTest, LightAllocationHasOnlyACacheAndRefusesVMsBeforeAKey) {
  RandomXEngine engine;
  std::string error;
  ASSERT_TRUE(engine.Allocate(3, false, false, error)) << error;
  EXPECT_NE(engine.Cache(), nullptr);
  EXPECT_EQ(engine.Dataset(), nullptr);
  EXPECT_EQ(engine.Flags() & RANDOMX_FLAG_FULL_MEM, 0);
  EXPECT_EQ(engine.InitThreads(), 3);
  EXPECT_FALSE(engine.HasKey());
  // rfind limited to position 0 tests the prefix only, as the features listed after it depend on
  // the processor.
  EXPECT_EQ(engine.ModeText().rfind("light (256 MiB cache)", 0), 0u) << engine.ModeText();

  // A VM needs a cache filled for some key, so the request must fail and leave no VM behind.
  EXPECT_FALSE(engine.CreateVMs(2, error));
  EXPECT_EQ(error, "internal error: VMs were requested before the seed was set");
  EXPECT_EQ(engine.WorkerVm(0), nullptr);
  EXPECT_FALSE(engine.VmsReady());
  EXPECT_FALSE(engine.Rebuilding());
}

// Free reserved huge pages, in bytes, as the kernel reports them in /proc/meminfo.
uint64_t FreeHugePageBytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  uint64_t free_pages = 0;
  uint64_t page_kib = 0;
  // Each line is a name, a number and perhaps a unit; ignore drops the rest up to the line end. If
  // the file cannot be opened the loop body never runs and the result is 0.
  for (uint64_t value; meminfo >> name >> value; meminfo.ignore(256, '\n')) {
    if (name == "HugePages_Free:") free_pages = value;
    if (name == "Hugepagesize:") page_kib = value;
  }
  return free_pages * page_kib * 1024;
}

TEST(RandomXEngineTest, HugePageRequestIsGrantedWhenReservedAndFallsBackWhenNot) {
  // The suite does not change the machine's reservation; it tells the two outcomes apart by
  // what the kernel has free. Light mode wants 256 MiB of them.
  const uint64_t free_bytes = FreeHugePageBytes();
  RandomXEngine engine;
  std::string error;
  ASSERT_TRUE(engine.Allocate(1, false, true, error)) << error;
  EXPECT_NE(engine.Cache(), nullptr);
  if (free_bytes == 0) {
    // Nothing reserved: normal pages, and nothing claims otherwise.
    EXPECT_FALSE(engine.LargePages());
    EXPECT_EQ(engine.Flags() & RANDOMX_FLAG_LARGE_PAGES, 0);
    EXPECT_EQ(engine.ModeText().find("large pages"), std::string::npos) << engine.ModeText();
  } else if (free_bytes >= (uint64_t(512) << 20)) {
    // 512 MiB is twice what the cache needs. For an amount between zero and that, neither branch
    // runs and only the last check applies: the text and the field must agree.
    EXPECT_TRUE(engine.LargePages());
    EXPECT_NE(engine.Flags() & RANDOMX_FLAG_LARGE_PAGES, 0);
    EXPECT_NE(engine.ModeText().find(", large pages"), std::string::npos) << engine.ModeText();
  }
  EXPECT_EQ(engine.ModeText().find("large pages") != std::string::npos, engine.LargePages());
}

TEST(RandomXEngineTest, FindsTheLightCacheAndMeasuresItOnlyOnceBuilt) {
  RandomXEngine engine;
  std::string error;
  ASSERT_TRUE(engine.Allocate(2, false, false, error)) << error;
  // Nothing has been built in the cache yet, and Linux supplies the pages of ordinary memory only
  // when they are first touched, so a measurement now would say nothing.
  EXPECT_EQ(engine.HugePages().kind, HugePageKind::kUnknown);
  EXPECT_EQ(engine.HugePages().memory_bytes, 0u);
  ASSERT_TRUE(engine.SetSeed(Text("test key 000"), error)) << error;
  const HugePageUse use = engine.HugePages();
  EXPECT_EQ(use.memory_bytes, 256u << 20);
  // Linux always has smaps; only which of the three kinds depends on the machine.
  EXPECT_NE(use.kind, HugePageKind::kUnknown);
  EXPECT_LE(use.huge_bytes, use.memory_bytes);
  EXPECT_EQ(use.kind == HugePageKind::kNone, use.huge_bytes == 0);
}

TEST(RandomXEngineTest, KeyChangesRepointTheSameVMsAndKeepHashesCorrect) {
  RandomXEngine engine;
  std::string error;
  ASSERT_TRUE(engine.Allocate(2, false, false, error)) << error;
  const Bytes key = Text("test key 000");
  ASSERT_TRUE(engine.SetSeed(key, error)) << error;
  ASSERT_TRUE(engine.CreateVMs(2, error)) << error;
  ASSERT_TRUE(engine.VmsReady());
  // The addresses are kept to prove below that a key change re-points these VMs instead of making
  // new ones.
  const std::vector<randomx_vm*> vms = {engine.WorkerVm(0), engine.WorkerVm(1)};
  ASSERT_NE(vms[0], nullptr);
  ASSERT_NE(vms[1], nullptr);
  EXPECT_EQ(engine.WorkerVm(2), nullptr);
  for (randomx_vm* vm : vms) EXPECT_EQ(HashHex(vm, "This is a test"), kTestVector);

  {
    SCOPED_TRACE("the current key again only compares under the read lock");
    // A worker's batch holds the read lock: a call that wanted the write lock would wait
    // for the batch to end.
    bool finished = false;
    // Must be declared outside the batch, because the destructor of a future from std::async waits
    // for its thread. Inside, that wait would keep the read lock held while a faulty SetSeed
    // waited for the write lock, and a failed check would become a deadlock. Out here the lock is
    // released first, so call.get() can return.
    std::future<bool> call;
    EXPECT_TRUE(engine.HashUnderKey(key, [&] {
      call = std::async(std::launch::async, [&] { return engine.SetSeed(key, error); });
      finished = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }));
    EXPECT_TRUE(finished) << "SetSeed with the current key waited for the write lock";
    EXPECT_TRUE(call.get());
    EXPECT_FALSE(engine.Rebuilding());
  }
  {
    SCOPED_TRACE("an empty key fails without asking for the write lock");
    bool finished = false;
    bool rebuilding_seen = false;
    std::string empty_error;
    std::future<bool> call;
    EXPECT_TRUE(engine.HashUnderKey(key, [&] {
      call = std::async(std::launch::async, [&] { return engine.SetSeed({}, empty_error); });
      finished = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      // Read inside the batch, so that a flag raised for the empty key and lowered again later
      // would be noticed.
      rebuilding_seen = engine.Rebuilding();
    }));
    EXPECT_TRUE(finished) << "SetSeed with an empty key waited for the lock";
    EXPECT_FALSE(rebuilding_seen);
    EXPECT_FALSE(call.get());
    EXPECT_EQ(empty_error, "the pool sent an empty RandomX seed");
    EXPECT_FALSE(engine.Rebuilding());
    EXPECT_TRUE(engine.HoldsKey(key));
    EXPECT_EQ(HashHex(vms[0], "This is a test"), kTestVector);
  }
  {
    SCOPED_TRACE("a batch runs only under its own key");
    bool ran = false;
    // A key that does not match returns false without calling the function, so no hash is made
    // under the wrong key.
    EXPECT_FALSE(engine.HashUnderKey(Text("test key 001"), [&] { ran = true; }));
    EXPECT_FALSE(ran);
  }

  const Bytes other_key = Text("test key 001");
  ASSERT_TRUE(engine.SetSeed(other_key, error)) << error;
  EXPECT_TRUE(engine.HoldsKey(other_key));
  EXPECT_FALSE(engine.HoldsKey(key));
  EXPECT_EQ((std::vector<randomx_vm*>{engine.WorkerVm(0), engine.WorkerVm(1)}), vms);
  // A VM left on the old data would still give the reference hash, so a different result shows
  // that it was re-pointed.
  EXPECT_NE(HashHex(vms[1], "This is a test"), kTestVector);
  // A VM made fresh from the rebuilt cache is the reference for the re-pointed ones.
  randomx_vm* fresh = randomx_create_vm(engine.Flags(), engine.Cache(), nullptr);
  ASSERT_NE(fresh, nullptr);
  const std::string other_hash = HashHex(fresh, "This is a test");
  randomx_destroy_vm(fresh);
  for (randomx_vm* vm : vms) EXPECT_EQ(HashHex(vm, "This is a test"), other_hash);

  // Going back to the first key must bring back its exact hash in the same VMs.
  ASSERT_TRUE(engine.SetSeed(key, error)) << error;
  EXPECT_EQ((std::vector<randomx_vm*>{engine.WorkerVm(0), engine.WorkerVm(1)}), vms);
  for (randomx_vm* vm : vms) EXPECT_EQ(HashHex(vm, "This is a test"), kTestVector);
  EXPECT_FALSE(engine.Rebuilding());
}

TEST(RandomXEngineTest, DatasetBuiltInSharesEqualsTheLibraryBuildingItInOneGo) {
  // Only the first items are built, so the 2 GiB stay untouched address space.
  const unsigned long kItems = 3001;  // not a multiple of the share count
  RandomXEngine engine;
  std::string error;
  ASSERT_TRUE(engine.Allocate(3, true, false, error)) << error;
  ASSERT_NE(engine.Dataset(), nullptr);
  // Must be set before SetSeed, which is what runs the build; otherwise the whole dataset would be
  // computed.
  engine.dataset_item_limit = kItems;
  // A marker on the item after the last one asked for, which the build must leave alone.
  auto* built = static_cast<uint8_t*>(randomx_get_dataset_memory(engine.Dataset()));
  const size_t bytes = kItems * RANDOMX_DATASET_ITEM_SIZE;
  const std::vector<uint8_t> marker(RANDOMX_DATASET_ITEM_SIZE, 0x5a);
  std::memcpy(built + bytes, marker.data(), marker.size());
  testing::internal::CaptureStdout();
  // The captured output is collected before the result is asserted, because a failed ASSERT
  // returns from the test and would leave stdout redirected.
  const bool keyed = engine.SetSeed(Text("test key 000"), error);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(keyed) << error;

  randomx_dataset* reference = randomx_alloc_dataset(engine.Flags());
  ASSERT_NE(reference, nullptr);
  // One item more than the engine was asked for, so that the library's own value for the marked
  // item is known. The cache is already filled by SetSeed, as this call requires.
  randomx_init_dataset(reference, engine.Cache(), 0, kItems + 1);
  const auto* want = static_cast<const uint8_t*>(randomx_get_dataset_memory(reference));
  EXPECT_EQ(std::memcmp(built, want, bytes), 0);
  EXPECT_EQ(std::memcmp(built + bytes, marker.data(), marker.size()), 0);
  // Proves that the marker differs from the real item. If they were equal, the check above could
  // not notice a build that went one item too far.
  EXPECT_NE(std::memcmp(want + bytes, marker.data(), marker.size()), 0);
  randomx_release_dataset(reference);
}

}  // namespace
}  // namespace kuv
