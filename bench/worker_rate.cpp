// Measures the hash rate of the miner's worker threads on a job that accepts nothing, for
// comparison with `kuv-miner --benchmark` at the same thread count and mode.
//
//   worker_rate [--threads T] [--seconds N] [--full]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "engine/randomx_engine.h"
#include "mining/job_intake.h"
#include "mining/shared_state.h"
#include "mining/worker.h"

using namespace kuv;

int main(int argc, char** argv) {
  int threads = 1;
  int seconds = 20;
  bool full_memory = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--full"))
      full_memory = true;
    else {
      std::fprintf(stderr, "usage: %s [--threads T] [--seconds N] [--full]\n", argv[0]);
      return 2;
    }
  }
  colour_enabled = false;

  RandomXEngine engine;
  SharedState shared;
  shared.SetThreadCount(threads);
  std::string error;
  if (!engine.Allocate(kuv::DatasetBuildThreads(), full_memory, false, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // A job whose share and block targets nothing can meet: the rate is pure hashing.
  StratumJob job;
  job.job_id = "bench";
  job.coinb1.assign(60, 0x11);
  job.coinb2.assign(40, 0x22);
  job.extranonce1 = {1, 2, 3, 4};
  job.merkle_branch.resize(3);
  job.version = 0x20000000;
  job.nbits = 0;  // the zero block target
  job.seed_hash.assign(32, 0x42);
  job.ready = true;
  shared.difficulty = 1e300;
  if (!PrepareJob(engine, shared, threads, job)) return 1;

  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back(WorkerMain, i, std::ref(engine), std::ref(shared));
  // Start counting once every worker is hashing, as the benchmark starts after its set-up.
  while (shared.TotalHashes() < uint64_t(threads))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint64_t first = shared.TotalHashes();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const uint64_t counted = shared.TotalHashes() - first;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  shared.running = false;
  for (std::thread& worker : workers) worker.join();
  std::printf("workers: %.2f H/s over %.1f s with %d threads (%s)\n", double(counted) / elapsed,
              elapsed, threads, full_memory ? "full" : "light");
  return 0;
}
