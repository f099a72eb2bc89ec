#include "engine/randomx_engine.h"

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "base/log.h"

namespace kuv {

namespace {

randomx_flags WithFlag(randomx_flags flags, randomx_flags bit) {
  return randomx_flags(flags | bit);
}
randomx_flags WithoutFlag(randomx_flags flags, randomx_flags bit) {
  return randomx_flags(flags & ~bit);
}

// The library's cache is RANDOMX_ARGON_MEMORY (262144) KiB; its memory is not reachable
// through the interface.
constexpr uint64_t kCacheBytes = 256ull << 20;
// Bounds on what is read from /proc: a process has a few hundred mappings at most, each a
// line in maps and about 1 KiB in smaps.
constexpr size_t kMapsLimit = 4u << 20;
constexpr size_t kSmapsLimit = 32u << 20;

std::vector<MemoryRange> CurrentMappings() {
  return ParseMapRanges(ReadSystemFile("/proc/self/maps", kMapsLimit));
}

// The largest stretch mapped since `before` if it can be the cache: the library allocates it
// in one piece and writes it only when a key is set.
MemoryRange FindCache(const std::vector<MemoryRange>& before) {
  MemoryRange largest;
  for (const MemoryRange& range : NewlyMapped(before, CurrentMappings())) {
    if (range.size() > largest.size()) largest = range;
  }
  return largest.size() >= kCacheBytes ? largest : MemoryRange{};
}

// Cache allocation, with where the library put it. The library offers no way to reach the
// cache's memory, so the process's mappings are compared before and after.
randomx_cache* AllocateCache(randomx_flags flags, MemoryRange& range) {
  const std::vector<MemoryRange> before = CurrentMappings();
  randomx_cache* cache = randomx_alloc_cache(flags);
  range = cache ? FindCache(before) : MemoryRange{};
  return cache;
}

MemoryRange DatasetRange(randomx_dataset* dataset) {
  const uint64_t start = reinterpret_cast<uintptr_t>(randomx_get_dataset_memory(dataset));
  return {start, start + uint64_t(randomx_dataset_item_count()) * RANDOMX_DATASET_ITEM_SIZE};
}

}  // namespace

std::string ModeTextFor(bool full_memory, int flags, bool large_pages) {
  std::string text = full_memory ? "full memory (2 GiB dataset)" : "light (256 MiB cache)";
  if (flags & RANDOMX_FLAG_JIT) text += ", JIT";
  if (flags & RANDOMX_FLAG_HARD_AES) text += ", hardware AES";
  if (flags & RANDOMX_FLAG_ARGON2_AVX2) {
    text += ", Argon2/AVX2";
  } else if (flags & RANDOMX_FLAG_ARGON2_SSSE3) {
    text += ", Argon2/SSSE3";
  }
  if (large_pages) text += ", large pages";
  return text;
}

RandomXEngine::~RandomXEngine() {
  for (randomx_vm* vm : vms_) {
    if (vm) randomx_destroy_vm(vm);
  }
  vms_.clear();
  if (dataset_) randomx_release_dataset(dataset_);
  dataset_ = nullptr;
  if (cache_) randomx_release_cache(cache_);
  cache_ = nullptr;
}

bool RandomXEngine::Allocate(int init_threads_in, bool full_memory_in, bool large_pages_in,
                             std::string& error) {
  init_threads_ = init_threads_in;
  full_memory_ = full_memory_in;
  large_pages_ = false;
  flags_ = randomx_get_flags();
  if (full_memory_) flags_ = WithFlag(flags_, RANDOMX_FLAG_FULL_MEM);

  if (large_pages_in) {
    cache_ = AllocateCache(WithFlag(flags_, RANDOMX_FLAG_LARGE_PAGES), cache_range_);
    if (cache_) {
      flags_ = WithFlag(flags_, RANDOMX_FLAG_LARGE_PAGES);
      large_pages_ = true;
    }
  }
  if (!cache_) {
    cache_ = AllocateCache(flags_, cache_range_);
    // Silently without: the measurement after the build tells what the memory got.
    if (cache_) AdviseHugePages(cache_range_);
  }
  if (!cache_) {
    error = "could not allocate the RandomX cache (256 MiB)";
    return false;
  }

  if (full_memory_) {
    dataset_ = randomx_alloc_dataset(flags_);
    if (!dataset_ && large_pages_) {
      large_pages_ = false;
      flags_ = WithoutFlag(flags_, RANDOMX_FLAG_LARGE_PAGES);
      dataset_ = randomx_alloc_dataset(flags_);
    }
    if (!dataset_) {
      // Give the cache back at once rather than holding 256 MiB until destruction.
      randomx_release_cache(cache_);
      cache_ = nullptr;
      error =
          "could not allocate the 2 GiB RandomX dataset. Re-run with --light to use 256 MiB "
          "instead.";
      return false;
    }
    dataset_range_ = DatasetRange(dataset_);
    if (!large_pages_) AdviseHugePages(dataset_range_);
  }
  return true;
}

bool RandomXEngine::SetSeed(const Bytes& key, std::string& error) {
  if (key.empty()) {
    error = "the pool sent an empty RandomX seed";
    return false;
  }
  {
    std::shared_lock<std::shared_mutex> read(lock_);
    if (seed_ == key) return true;
  }

  // Raised before asking for the write lock so that workers stop re-entering the read
  // lock and the writer is not starved; lowered only once the write lock is released.
  rebuilding_.store(true);
  {
    std::unique_lock<std::shared_mutex> write(lock_);
    if (seed_ != key) {
      randomx_init_cache(cache_, key.data(), key.size());
      if (dataset_) InitDatasetParallel();
      for (randomx_vm* vm : vms_) {
        randomx_vm_set_cache(vm, cache_);
        if (dataset_) randomx_vm_set_dataset(vm, dataset_);
      }
      seed_ = key;
    }
  }
  rebuilding_.store(false);
  MeasureHugePageUse();
  return true;
}

bool RandomXEngine::HasKey() const {
  std::shared_lock<std::shared_mutex> read(lock_);
  return !seed_.empty();
}

bool RandomXEngine::HoldsKey(const Bytes& key) const {
  std::shared_lock<std::shared_mutex> read(lock_);
  return seed_ == key;
}

void RandomXEngine::MeasureHugePageUse() {
  const MemoryRange hashed = dataset_ ? dataset_range_ : cache_range_;
  HugePageUse use;
  if (hashed.size() > 0) {
    use = MeasureHugePages(ReadSystemFile("/proc/self/smaps", kSmapsLimit), hashed);
    // The cache's stretch can hold a small neighbour mapped in the same call (the JIT's
    // buffers); the figure is of the cache alone.
    if (!dataset_) {
      use.memory_bytes = kCacheBytes;
      use.huge_bytes = std::min(use.huge_bytes, kCacheBytes);
    }
  }
  std::lock_guard<std::mutex> guard(huge_pages_mutex_);
  huge_pages_ = use;
}

HugePageUse RandomXEngine::HugePages() const {
  std::lock_guard<std::mutex> guard(huge_pages_mutex_);
  return huge_pages_;
}

void RandomXEngine::InitDatasetParallel() {
  unsigned long item_count = randomx_dataset_item_count();
  if (dataset_item_limit > 0 && dataset_item_limit < item_count) item_count = dataset_item_limit;

  // On a terminal one line is rewritten in place; in files and pipes a line now and then
  // keeps the log readable.
  const bool in_place = InPlaceLinesWanted();
  const int64_t interval_ms = progress_interval_ms > 0 ? progress_interval_ms
                              : in_place               ? kInPlaceProgressMs
                                                       : kPlainProgressMs;
  const int64_t started_ms = SteadyMilliseconds();
  auto report = [&](uint64_t done) {
    const DatasetProgress progress =
        MeasureDatasetProgress(done, item_count, SteadyMilliseconds() - started_ms);
    if (in_place) {
      LogInPlace(Colour(kCyan), "miner", InPlaceProgressText(progress));
    } else {
      LogLine(Colour(kCyan), "miner", PlainProgressText(progress));
    }
  };
  if (in_place) report(0);

  BuildInShares(
      DatasetShares(item_count, kDatasetShareCount), init_threads_,
      [this](const DatasetShare& share) {
        randomx_init_dataset(dataset_, cache_, share.start, share.count);
      },
      interval_ms, report);
  // On a terminal the progress line stays until the caller's next log line replaces it.
}

bool RandomXEngine::CreateVMs(int count, std::string& error) {
  bool created_all = false;
  rebuilding_.store(true);
  {
    std::unique_lock<std::shared_mutex> write(lock_);
    if (seed_.empty()) {
      error = "internal error: VMs were requested before the seed was set";
    } else {
      int created = 0;
      for (int i = 0; i < count; ++i) {
        randomx_vm* vm = randomx_create_vm(flags_, cache_, dataset_);
        if (!vm && large_pages_) {
          large_pages_ = false;
          flags_ = WithoutFlag(flags_, RANDOMX_FLAG_LARGE_PAGES);
          vm = randomx_create_vm(flags_, cache_, dataset_);
        }
        if (!vm) break;
        vms_.push_back(vm);
        ++created;
      }
      created_all = created == count;
      if (created_all) {
        vms_ready_.store(true);
      } else {
        error =
            "randomx_create_vm failed after " + std::to_string(created) + " VMs (out of memory?)";
      }
    }
  }
  rebuilding_.store(false);
  return created_all;
}

randomx_vm* RandomXEngine::WorkerVm(int index) const {
  if (!vms_ready_.load() || index < 0 || size_t(index) >= vms_.size()) return nullptr;
  return vms_[size_t(index)];
}

std::string RandomXEngine::ModeText() const {
  return ModeTextFor(full_memory_, flags_, large_pages_);
}

}  // namespace kuv
