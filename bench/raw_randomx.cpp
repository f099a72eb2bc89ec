// The ceiling for the miner's benchmark: the same RandomX work done straight on the library,
// with nothing shared between the hashing threads.
//
//   raw_randomx [--seconds N] [--threads T] [--full] [--large-pages] [--no-thp] [--ticks]
//
// Like the miner, it asks for transparent huge pages on the cache and dataset before they are
// written (madvise on the whole 2 MiB pages inside them), so that the two are compared on the
// same memory; --no-thp leaves that out.
// Prints "raw: <H/s> over <N>s with <T> threads (<flags>)", then "rate <H/s>". With --ticks
// it also prints, every 100 ms while hashing, "tick <CLOCK_MONOTONIC seconds> <hashes so
// far>", so that a script running it beside another program can take its rate over exactly
// the other program's window.
#include <randomx.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each thread's own count, in its own cache line: a plain store per hash, as in the miner.
struct alignas(64) ThreadCount {
  std::atomic<uint64_t> hashes{0};
};

void PutLE32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}

// [start, end) of every mapping in /proc/self/maps.
std::vector<std::pair<uintptr_t, uintptr_t>> Mappings() {
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    char* end = nullptr;
    const uintptr_t start = std::strtoull(line.c_str(), &end, 16);
    if (*end != '-') continue;
    ranges.emplace_back(start, std::strtoull(end + 1, nullptr, 16));
  }
  return ranges;
}

// madvise(MADV_HUGEPAGE) over the whole 2 MiB pages inside [start, end).
void AdviseHugePages(uintptr_t start, uintptr_t end) {
  constexpr uintptr_t kPage = uintptr_t(2) << 20;
  const uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = end & ~(kPage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The cache's memory is not reachable through the library's interface: advise the largest
// stretch of addresses that the allocation mapped (a line that merged with a neighbour only
// grew, so the part outside every old range is taken).
void AdviseNewlyMapped(const std::vector<std::pair<uintptr_t, uintptr_t>>& before) {
  std::vector<std::pair<uintptr_t, uintptr_t>> old = before;
  std::sort(old.begin(), old.end());
  uintptr_t best_start = 0, best_end = 0;
  for (const auto& [start, end] : Mappings()) {
    uintptr_t from = start;
    auto consider = [&](uintptr_t a, uintptr_t b) {
      if (b - a > best_end - best_start) best_start = a, best_end = b;
    };
    for (const auto& [old_start, old_end] : old) {
      if (old_end <= from || old_start >= end) continue;
      if (old_start > from) consider(from, old_start);
      from = std::max(from, old_end);
    }
    if (from < end) consider(from, end);
  }
  if (best_end - best_start >= (uintptr_t(256) << 20)) AdviseHugePages(best_start, best_end);
}

void Fail(const char* what) {
  std::fprintf(stderr, "raw_randomx: %s failed\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  int threads = 1;
  bool full_memory = false;
  bool large_pages = false;
  bool ticks = false;
  bool thp = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--full") {
      full_memory = true;
    } else if (arg == "--large-pages") {
      large_pages = true;
    } else if (arg == "--no-thp") {
      thp = false;
    } else if (arg == "--ticks") {
      ticks = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds N] [--threads T] [--full] [--large-pages] [--no-thp] "
                   "[--ticks]\n",
                   argv[0]);
      return 2;
    }
  }

  randomx_flags flags = randomx_get_flags();
  if (full_memory) flags = randomx_flags(flags | RANDOMX_FLAG_FULL_MEM);
  randomx_cache* cache = nullptr;
  if (large_pages) {
    cache = randomx_alloc_cache(randomx_flags(flags | RANDOMX_FLAG_LARGE_PAGES));
    if (cache) flags = randomx_flags(flags | RANDOMX_FLAG_LARGE_PAGES);
  }
  if (!cache) {
    const auto before = Mappings();
    cache = randomx_alloc_cache(flags);
    if (cache && thp) AdviseNewlyMapped(before);
  }
  if (!cache) Fail("randomx_alloc_cache");

  uint8_t key[32] = {};
  std::memcpy(key, "KUV/benchmark", 13);
  randomx_init_cache(cache, key, sizeof key);

  randomx_dataset* dataset = nullptr;
  if (full_memory) {
    dataset = randomx_alloc_dataset(flags);
    if (!dataset && (flags & RANDOMX_FLAG_LARGE_PAGES)) {
      flags = randomx_flags(flags & ~RANDOMX_FLAG_LARGE_PAGES);
      dataset = randomx_alloc_dataset(flags);
    }
    if (!dataset) Fail("randomx_alloc_dataset");
    if (thp && !(flags & RANDOMX_FLAG_LARGE_PAGES)) {
      const auto start = reinterpret_cast<uintptr_t>(randomx_get_dataset_memory(dataset));
      AdviseHugePages(start, start + randomx_dataset_item_count() * RANDOMX_DATASET_ITEM_SIZE);
    }
    const unsigned long items = randomx_dataset_item_count();
    const unsigned long share = items / threads;
    std::vector<std::thread> builders;
    for (int i = 0; i < threads; ++i) {
      const unsigned long start = i * share;
      const unsigned long count = i + 1 == threads ? items - start : share;
      builders.emplace_back([=] { randomx_init_dataset(dataset, cache, start, count); });
    }
    for (auto& builder : builders) builder.join();
  }

  std::vector<randomx_vm*> vms;
  for (int i = 0; i < threads; ++i) {
    randomx_vm* vm = randomx_create_vm(flags, cache, dataset);
    if (!vm) Fail("randomx_create_vm");
    vms.push_back(vm);
  }

  std::atomic<bool> keep_going{true};
  std::vector<ThreadCount> counts(threads);
  std::vector<std::thread> hashers;
  for (int i = 0; i < threads; ++i) {
    hashers.emplace_back([&, i] {
      uint8_t input[80] = {};
      uint8_t output[RANDOMX_HASH_SIZE];
      uint32_t nonce = 0;
      std::atomic<uint64_t>& done = counts[i].hashes;
      PutLE32(input, uint32_t(i));
      randomx_calculate_hash_first(vms[i], input, sizeof input);
      while (keep_going.load(std::memory_order_relaxed)) {
        PutLE32(input + 76, ++nonce);
        randomx_calculate_hash_next(vms[i], input, sizeof input, output);
        done.store(done.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  const auto sum = [&counts] {
    uint64_t total = 0;
    for (const ThreadCount& count : counts) total += count.hashes.load(std::memory_order_relaxed);
    return total;
  };
  if (ticks) {
    const auto end = start + std::chrono::seconds(seconds);
    for (auto next = start; next < end; next += std::chrono::milliseconds(100)) {
      std::this_thread::sleep_until(next);
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::printf("tick %.4f %llu\n", double(now.tv_sec) + double(now.tv_nsec) / 1e9,
                  static_cast<unsigned long long>(sum()));
      std::fflush(stdout);
    }
    std::this_thread::sleep_until(end);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  keep_going.store(false);
  for (auto& hasher : hashers) hasher.join();
  const double elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count() /
                         1000.0;

  const uint64_t total = sum();
  const double rate = elapsed > 0 ? total / elapsed : 0;
  std::printf("raw: %.2f H/s over %ds with %d threads (flags %d)\n", rate, seconds, threads,
              int(flags));
  std::printf("rate %.4f\n", rate);

  for (randomx_vm* vm : vms) randomx_destroy_vm(vm);
  if (dataset) randomx_release_dataset(dataset);
  randomx_release_cache(cache);
  return 0;
}
