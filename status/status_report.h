// What the status server tells: the drivers' view of their pool or node, one snapshot of
// the whole miner, and that snapshot as JSON and as Prometheus text.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/peer_text.h"
#include "engine/huge_pages.h"
#include "status/hashrate_sampler.h"

namespace kuv {

// What pool mining is doing, as PoolStatus::state tells it: hashing a job of the pool in
// use, or why not.
inline constexpr char kPoolMining[] = "mining";
inline constexpr char kPoolWaitingForJob[] = "waiting for a job";      // authorized, no job yet
inline constexpr char kPoolWaitingForPool[] = "waiting for the pool";  // no authorized session
inline constexpr const char* kPoolStates[] = {kPoolMining, kPoolWaitingForJob, kPoolWaitingForPool};

struct PoolStatus {
  std::string host;
  uint16_t port = 0;
  bool tls = false;
  int index = 0;       // 0 the primary, 1.. the backups in the order given
  int pool_count = 1;  // the primary and its backups
  bool connected = false;
  bool authorized = false;
  uint64_t connections = 0;                 // connections made since start
  std::string state = kPoolWaitingForPool;  // one of kPoolStates
};

struct NodeStatus {
  std::string host;
  uint16_t port = 0;
  std::string network;
  int64_t height = 0;  // the node's chain tip; 0 until it has answered
};

// Written by the mode's driver thread, read by the status server; each call takes the lock.
class StatusRecord {
 public:
  void SetPool(const PoolStatus& pool);
  void SetNode(const NodeStatus& node);
  PoolStatus Pool() const;
  NodeStatus Node() const;

 private:
  mutable std::mutex mutex_;
  PoolStatus pool_;
  NodeStatus node_;
};

// How the status server came to listen: at once, or after tries that failed (a port that
// another program held when the miner started).
struct ListenRecord {
  uint64_t failed_tries = 0;
  double unavailable_seconds = 0;  // from when it was asked for to when it listened
  std::string last_error;          // of the last failed try; "" when none failed
};

struct StatusSnapshot {
  std::string version;
  bool solo = false;
  double uptime_seconds = 0;
  int threads = 0;
  std::string randomx;
  HugePageUse huge_pages;  // unknown until the first dataset (or cache) build
  HashrateSnapshot rates;
  uint64_t shares_accepted = 0;
  uint64_t shares_rejected = 0;
  uint64_t shares_dropped = 0;     // never sent: their session ended first
  uint64_t shares_unanswered = 0;  // sent, and the pool never answered
  uint64_t blocks_found = 0;
  uint64_t blocks_accepted = 0;
  uint64_t blocks_refused = 0;
  uint64_t blocks_lost = 0;
  uint64_t blocks_superseded = 0;  // solo mode: another of ours took the height
  double share_difficulty = 0;
  uint32_t pause = 0;  // why hashing is paused (mining/pause.h); 0 while it hashes
  PeerText job_id;
  int64_t job_height = 0;
  PoolStatus pool;  // pool mode
  NodeStatus node;  // solo mode
  ListenRecord listen;
};

// {"paused":true,"by_hand":"SIGUSR1","on_battery":false}: the pause part of /api/status, and
// the answer to POST /api/pause and /api/resume. by_hand names what paused it, "" when no
// pause by hand holds.
std::string PauseJson(uint32_t pause);
// The body of /api/status.
std::string StatusJson(const StatusSnapshot& snapshot);
// The body of /api/history: {"interval_seconds":10,"points":[{"time":..,"rate":..},..]}.
std::string HistoryJson(const std::vector<HistoryPoint>& history);
// The body of /metrics, in the Prometheus text exposition format.
std::string MetricsText(const StatusSnapshot& snapshot);

}  // namespace kuv
