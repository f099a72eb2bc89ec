// Owns the RandomX cache, dataset and VMs, and switches them to a new key.
#pragma once

#include <randomx.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "engine/dataset_build.h"
#include "engine/huge_pages.h"

namespace kuv {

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
  // Whether some key, or exactly `key`, is what the cache and dataset hold now.
  bool HasKey() const;
  bool HoldsKey(const Bytes& key) const;
  // The huge pages under the memory the hashes read (the dataset, or the cache in light
  // mode) as measured after the last build; unknown before the first. Any thread.
  HugePageUse HugePages() const;
  // Creates `count` VMs once; afterwards they are only re-pointed on key changes.
  bool CreateVMs(int count, std::string& error);
  // "light (256 MiB cache), JIT, hardware AES, Argon2/AVX2" and the like.
  std::string ModeText() const;

  // What the workers see. Once VmsReady(), worker `index` owns WorkerVm(index) (nullptr when
  // fewer were made) and calls HashUnderKey for every batch.
  bool VmsReady() const { return vms_ready_.load(); }
  randomx_vm* WorkerVm(int index) const;
  // Runs `hash_batch` (which hashes on the caller's VM) while the engine holds `key`: first
  // waits out a rebuild, then keeps the read lock for the whole batch so the key cannot change
  // under it. False, with nothing run, when the engine holds another key: a key change is
  // made before the job that needs it is published, and hashing the old job meanwhile would
  // hand out shares and blocks valid under no key.
  template <typename HashBatch>
  bool HashUnderKey(const Bytes& key, HashBatch&& hash_batch);
  // True from the moment a key change or VM creation asks for the write lock until it has
  // released it. A batch polls this between hashes and ends early, so the writer is not
  // starved by readers re-entering the lock.
  bool Rebuilding() const { return rebuilding_.load(); }

  // What Allocate settled on. The large-page flag is dropped again when the dataset or a VM
  // could not get large pages.
  randomx_flags Flags() const { return flags_; }
  bool LargePages() const { return large_pages_; }
  int InitThreads() const { return init_threads_; }
  // The library's cache and dataset (nullptr in light mode), for checks that rebuild them
  // on their own; read them only while no key change can run.
  randomx_cache* Cache() const { return cache_; }
  randomx_dataset* Dataset() const { return dataset_; }

  // Test settings, 0 for the real thing: build only the first `dataset_item_limit` items
  // (hashes are then wrong), and show progress every `progress_interval_ms`.
  unsigned long dataset_item_limit = 0;
  int64_t progress_interval_ms = 0;

 private:
  void InitDatasetParallel();
  // Reads /proc/self/smaps for the memory the hashes read.
  void MeasureHugePageUse();

  // Workers hash under a shared lock on lock_; key changes and VM creation take it
  // exclusively, raising rebuilding_ before they ask for it.
  mutable std::shared_mutex lock_;
  randomx_flags flags_ = RANDOMX_FLAG_DEFAULT;
  randomx_cache* cache_ = nullptr;
  randomx_dataset* dataset_ = nullptr;
  std::vector<randomx_vm*> vms_;  // appended only before vms_ready_ is raised
  Bytes seed_;                    // the key the cache holds; guarded by lock_
  // Threads that build the dataset; every hardware thread, since the workers wait anyway.
  int init_threads_ = 1;
  bool full_memory_ = false;
  bool large_pages_ = false;
  std::atomic<bool> vms_ready_{false};
  std::atomic<bool> rebuilding_{false};

  // Where the library put the cache and the dataset; empty when not found.
  MemoryRange cache_range_;
  MemoryRange dataset_range_;
  mutable std::mutex huge_pages_mutex_;  // guards huge_pages_ only
  HugePageUse huge_pages_;
};

template <typename HashBatch>
bool RandomXEngine::HashUnderKey(const Bytes& key, HashBatch&& hash_batch) {
  while (rebuilding_.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  std::shared_lock<std::shared_mutex> read_lock(lock_);
  if (seed_ != key) return false;
  hash_batch();
  return true;
}

// The mode text for a set of flags; split out so every combination can be tested.
std::string ModeTextFor(bool full_memory, int flags, bool large_pages);

}  // namespace kuv
