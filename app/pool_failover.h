// Backup pools: when to leave the current pool, where shares go across a switch, and the
// probe that looks for an earlier pool coming back while the miner works on a backup.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mining/stratum_job.h"
#include "pool/stratum_client.h"

namespace kuv {

// Failed attempts in a row on one pool before the next one is tried.
constexpr int kFailuresBeforeSwitch = 3;

// How often an earlier pool is tried while mining on a backup: KUV_MINER_PROBE_SECONDS read
// with strtol base 10; unset or below 1 (no digits included) -> 60 s.
int64_t ProbeIntervalFromText(const char* text);

// The pool in use and the count of failed attempts on it. A failed attempt is a connect
// that fails, or a connection that ends before it became a real session (see
// ReconnectPacing): a pool that keeps closing right after authorizing is failing too.
class PoolRotation {
 public:
  explicit PoolRotation(size_t pool_count) : pool_count_(pool_count) {}

  size_t current() const { return current_; }
  // The pool after the current one; the primary again after the last.
  size_t next() const { return (current_ + 1) % pool_count_; }
  // Counts one failed attempt. True when it was the last one allowed on this pool and the
  // next attempt must go to next(); never with a single pool.
  bool RecordFailure();
  // A real session: the failures so far no longer count.
  void RecordRealSession() { failures_ = 0; }
  void MoveTo(size_t index);
  // The pools to try for a comeback, best first: every one listed before the current.
  std::vector<size_t> ProbeOrder() const;

 private:
  size_t pool_count_;
  size_t current_ = 0;
  int failures_ = 0;
};

// Sends each share to the connection whose job it solved. Jobs are tagged with their
// connection's `source` by the driver; a share whose connection has been left is dropped
// and counted, never sent to another pool.
class ShareRouter {
 public:
  // Worker threads.
  void Route(const StratumJob& job, uint32_t nonce);
  // Driver thread: from now on shares of jobs tagged `source` go to `client` (may be null).
  void SetTarget(StratumClient* client, uint64_t source);
  // Shares dropped since the last call.
  uint64_t TakeDropped();

 private:
  std::mutex mutex_;  // taken before the client's submit mutex
  StratumClient* client_ = nullptr;
  uint64_t source_ = 0;
  uint64_t dropped_ = 0;
};

// One round of comeback attempts on a thread of its own: connect, subscribe and authorize
// each candidate in turn, silently, until one authorizes. The driver keeps polling its own
// connection meanwhile and collects the result when the round is done.
class PoolProbe {
 public:
  // A client for the candidate at `index`, or null when it may not be tried now.
  using ClientFactory = std::function<std::unique_ptr<StratumClient>(size_t index)>;

  struct Result {
    std::unique_ptr<StratumClient> client;  // authorized, or null when every candidate failed
    size_t index = 0;
    std::optional<StratumJob> job;     // the newest job the pool sent during the handshake
    std::optional<double> difficulty;  // likewise the newest share difficulty
  };

  PoolProbe() = default;
  ~PoolProbe();
  PoolProbe(const PoolProbe&) = delete;
  PoolProbe& operator=(const PoolProbe&) = delete;

  // Starts a round over `candidates`. A candidate that has not authorized within
  // `attempt_limit_ms` is given up. The round ends early, within about a second even in a
  // connect or a TLS handshake, when `running` is cleared or Cancel is called.
  void Start(std::vector<size_t> candidates, ClientFactory make_client, int64_t attempt_limit_ms,
             const std::atomic<bool>& running);
  bool Active() const { return thread_.joinable(); }
  bool Done() const { return Active() && done_.load(); }
  // Joins the finished (or cancelled) round and hands over what it found.
  Result Collect();
  // Asks a running round to stop at its next step.
  void Cancel() { cancel_.store(true); }

 private:
  void Round(std::vector<size_t> candidates, ClientFactory make_client, int64_t attempt_limit_ms,
             const std::atomic<bool>& running);

  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> cancel_{false};
  Result result_;  // written by the round's thread only, read after the join
};

}  // namespace kuv
