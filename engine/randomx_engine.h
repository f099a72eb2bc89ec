// Owns the RandomX cache, dataset and VMs, and switches them to a new key.
#pragma once

#include <randomx.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/hex.h"
#include "engine/dataset_build.h"
#include "engine/huge_pages.h"

namespace kuv {

struct SharedState;
struct StratumJob;

class RandomXEngine {
 public:
  RandomXEngine() = default;
  RandomXEngine(const RandomXEngine&) = delete;
  RandomXEngine& operator=(const RandomXEngine&) = delete;
  // Destroys the VMs, then the dataset, then the cache.
  ~RandomXEngine();

  // Allocates the cache (and the dataset in full-memory mode), trying explicit huge pages
  // first when asked; memory on normal pages is offered transparent huge pages before it is
  // first written. Nothing is keyed yet.
  bool Allocate(int init_threads, bool full_memory, bool large_pages, std::string& error);
  // Makes the cache and dataset hold `key`; a no-op for the current key. After a build,
  // measures what the memory got (see HugePages).
  bool SetSeed(const Bytes& key, std::string& error);
  // The huge pages under the memory the hashes read (the dataset, or the cache in light
  // mode) as measured after the last build; unknown before the first. Any thread.
  HugePageUse HugePages() const;
  // Creates `count` VMs once; afterwards they are only re-pointed on key changes.
  bool CreateVMs(int count, std::string& error);
  // "light (256 MiB cache), JIT, hardware AES, Argon2/AVX2" and the like.
  std::string ModeText() const;

  // Admits a new job: switches the key if needed, creates the VMs the first time,
  // publishes the job into `shared` and logs its job line. False stops the miner.
  bool PrepareJob(SharedState& shared, int threads, const StratumJob& job);

  // Read by the workers (see worker.cpp for the lock protocol).
  mutable std::shared_mutex lock;
  randomx_flags flags = RANDOMX_FLAG_DEFAULT;
  randomx_cache* cache = nullptr;
  randomx_dataset* dataset = nullptr;
  std::vector<randomx_vm*> vms;
  Bytes seed;
  // Threads that build the dataset; every hardware thread, since the workers wait anyway.
  int init_threads = 1;
  bool full_memory = false;
  bool large_pages = false;
  std::atomic<bool> vms_ready{false};
  std::atomic<bool> rebuilding{false};
  // Test settings, 0 for the real thing: build only the first `dataset_item_limit` items
  // (hashes are then wrong), and show progress every `progress_interval_ms`.
  unsigned long dataset_item_limit = 0;
  int64_t progress_interval_ms = 0;

 private:
  void InitDatasetParallel();
  // Reads /proc/self/smaps for the memory the hashes read.
  void MeasureHugePageUse();

  // Where the library put the cache and the dataset; empty when not found.
  MemoryRange cache_range_;
  MemoryRange dataset_range_;
  mutable std::mutex huge_pages_mutex_;  // guards huge_pages_ only
  HugePageUse huge_pages_;
};

// The mode text for a set of flags; split out so every combination can be tested.
std::string ModeTextFor(bool full_memory, int flags, bool large_pages);

}  // namespace kuv
