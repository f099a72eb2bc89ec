// The floor for the miner's dataset build: the RandomX library building the whole dataset
// straight, in one equal share per thread, with nothing else going on.
//
//   raw_dataset [--threads T]      (default: every hardware thread)
//
// Prints "raw: cache <s>s, dataset <s>s on <T> threads" and, last, "build <seconds>" for the
// cache and the dataset together (what the miner's "ready in" line covers).
#include <randomx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int threads = int(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--threads T]\n", argv[0]);
      return 2;
    }
  }

  const randomx_flags flags = randomx_flags(randomx_get_flags() | RANDOMX_FLAG_FULL_MEM);
  randomx_cache* cache = randomx_alloc_cache(flags);
  randomx_dataset* dataset = randomx_alloc_dataset(flags);
  if (!cache || !dataset) {
    std::fprintf(stderr, "raw_dataset: allocation failed\n");
    return 1;
  }

  uint8_t key[32] = {};
  std::memcpy(key, "KUV/benchmark", 13);
  const auto start = std::chrono::steady_clock::now();
  randomx_init_cache(cache, key, sizeof key);
  const double cache_seconds = SecondsSince(start);

  const auto dataset_start = std::chrono::steady_clock::now();
  const unsigned long items = randomx_dataset_item_count();
  const unsigned long share = items / threads;
  std::vector<std::thread> builders;
  for (int i = 0; i < threads; ++i) {
    const unsigned long first = i * share;
    const unsigned long count = i + 1 == threads ? items - first : share;
    builders.emplace_back([=] { randomx_init_dataset(dataset, cache, first, count); });
  }
  for (auto& builder : builders) builder.join();
  const double dataset_seconds = SecondsSince(dataset_start);

  std::printf("raw: cache %.2fs, dataset %.2fs on %d threads\n", cache_seconds, dataset_seconds,
              threads);
  std::printf("build %.3f\n", SecondsSince(start));
  randomx_release_dataset(dataset);
  randomx_release_cache(cache);
  return 0;
}
