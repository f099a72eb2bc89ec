/*
 * Measures the RandomX hash rate by running one hashing thread per VM for a set number of seconds.
 * The engine is taken through a fixed sequence: allocate, apply the test settings, set the seed,
 * create the VMs, then hand one to each worker. Workers share just two atomics with the main
 * thread, a hash counter they add to and a flag that tells them to stop. The main thread prints a
 * running average each second, then stops and joins the workers before it works out the final
 * figure.
 */
#include "tools/benchmark.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/numbers.h"
#include "engine/huge_pages.h"
#include "engine/randomx_engine.h"

namespace kuv {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kInputSize = 80;
constexpr size_t kNonceOffset = 76;

// The 13 characters of text are followed by 19 zero bytes, so each run uses the same 32-byte key.
Bytes BenchmarkKey() {
  const char* text = "KUV/benchmark";
  Bytes key(kKeySize, 0);
  std::memcpy(key.data(), text, std::min(std::strlen(text), kKeySize));
  return key;
}

// A positive whole number from a test setting in the environment, else 0.
unsigned long TestSetting(const char* name) {
  const char* text = std::getenv(name);
  // Looking at the first character turns away an empty value, a sign or a leading space before any
  // parsing.
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  return static_cast<unsigned long>(LeadingIntegerOr(text, 0));
}

void SleepOneSecond() {
  timespec remaining{1, 0};
  // A signal cuts the sleep short; carry on with the time that is left.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Whole milliseconds are divided by 1000.0 to keep the fraction, so 1500 ms gives 1.5. Under one
// millisecond the result is 0, which is why callers test it before dividing.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return ms / 1000.0;
}

void HashLoop(randomx_vm* vm, uint32_t index, std::atomic<uint64_t>& hashes,
              const std::atomic<bool>& keep_going) {
  uint8_t input[kInputSize] = {};
  uint8_t output[RANDOMX_HASH_SIZE];
  uint32_t nonce = 0;
  // The thread index fills bytes 0 to 3 and the nonce bytes 76 to 79, so threads don't repeat each
  // other's inputs.
  WriteLE32(input, index);
  // first/next pipeline: each next call finishes one hash and starts the following one.
  randomx_calculate_hash_first(vm, input, kInputSize);
  while (keep_going.load(std::memory_order_relaxed)) {
    WriteLE32(input + kNonceOffset, ++nonce);
    // The output belongs to the previous nonce: the call given nonce 1 finishes the hash of nonce
    // 0. The hash still in progress when the loop ends is never counted.
    randomx_calculate_hash_next(vm, input, kInputSize, output);
    hashes.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

int Benchmark(int threads, bool full_memory, bool large_pages, int seconds) {
  LogLine(Colour(kCyan), "miner", "benchmarking with " + std::to_string(threads) + " threads");

  // Every hardware thread builds the dataset, as in mining.
  RandomXEngine engine;
  std::string error;
  if (!engine.Allocate(DatasetBuildThreads(), full_memory, large_pages, error)) {
    LogLine(Colour(kRed), "error", error);
    return 1;
  }
  LogLine(Colour(kCyan), "miner", "mode: " + engine.ModeText());
  if (full_memory) {
    const std::string hint = DatasetHugePageHint(large_pages, engine.LargePages());
    if (!hint.empty()) LogLine(Colour(kCyan), "miner", hint);
  }

  // Lets the tests follow a dataset build through its progress without building 2 GiB.
  engine.dataset_item_limit = TestSetting("KUV_MINER_TEST_DATASET_ITEMS");
  engine.progress_interval_ms = int64_t(TestSetting("KUV_MINER_TEST_PROGRESS_MS"));
  // A limit of zero means no limit, and one at or above the full item count leaves nothing out, so
  // neither triggers the warning.
  if (full_memory && engine.dataset_item_limit > 0 &&
      engine.dataset_item_limit < randomx_dataset_item_count()) {
    LogLine(Colour(kYellow), "warn",
            "KUV_MINER_TEST_DATASET_ITEMS: only " + std::to_string(engine.dataset_item_limit) +
                " dataset items are built, so the hashes are not real ones");
  }

  LogLine(Colour(kCyan), "miner", "preparing the dataset...");
  const auto prepare_start = std::chrono::steady_clock::now();
  if (!engine.SetSeed(BenchmarkKey(), error)) {
    LogLine(Colour(kRed), "error", error);
    return 1;
  }
  char ready_seconds[64];
  std::snprintf(ready_seconds, sizeof ready_seconds, "%f", SecondsSince(prepare_start));
  LogLine(Colour(kCyan), "miner", std::string("ready in ") + ready_seconds + "s");
  LogLine(Colour(kCyan), "miner",
          HugePageStatement(engine.HugePages(), SystemTransparentHugePageMode()));

  if (!engine.CreateVMs(threads, error)) {
    LogLine(Colour(kRed), "error", error);
    return 1;
  }

  // The workers hold references to these atomics and to the engine, so all of them must outlive
  // the threads. Returning before the joins below would also end the program, as destroying a
  // joinable std::thread calls std::terminate.
  std::atomic<uint64_t> hashes{0};
  std::atomic<bool> keep_going{true};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread starts.
    workers.emplace_back([&engine, &hashes, &keep_going, i] {
      randomx_vm* vm = engine.WorkerVm(i);
      if (!vm) {
        LogLine(Colour(kRed), "error", "benchmark thread got no VM");
        return;
      }
      HashLoop(vm, uint32_t(i), hashes, keep_going);
    });
  }

  const auto start = std::chrono::steady_clock::now();
  for (int s = 1; s <= seconds; ++s) {
    SleepOneSecond();
    const double elapsed = SecondsSince(start);
    // This is the average since the start, not the rate of the last second. The carriage return
    // redraws the same line, and the trailing spaces cover what a longer earlier text left behind.
    const double rate = elapsed > 0 ? hashes.load() / elapsed : 0;
    std::printf("\r  %s%2ds%s  %s        ", Colour(kGrey), s, Colour(kReset),
                FormatHashrate(rate).c_str());
    std::fflush(stdout);
  }
  std::printf("\n");
  std::fflush(stdout);
  keep_going.store(false);
  for (std::thread& worker : workers) worker.join();

  // Time is read again after the joins so that hashes finished while stopping are matched by the
  // time they took. With 5000 hashes in 10 s on 4 threads, the result is 500 per second and 125
  // per thread.
  const double elapsed = SecondsSince(start);
  const double total = double(hashes.load());
  const double rate = elapsed > 0 ? total / elapsed : 0;
  LogLine(Colour(kCyan), "miner",
          "result: " + FormatHashrate(rate) + " over " + std::to_string(long(elapsed)) + "s (" +
              FormatHashrate(rate / threads) + " per thread)");
  return 0;
}

}  // namespace kuv
