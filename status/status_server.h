// The read-only HTTP status server: /api/status, /api/history, /metrics and the dashboard
// page at /. Off unless the user gives --api-port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "status/hashrate_sampler.h"
#include "status/status_report.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kuv {

struct SharedState;

struct StatusServerSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string token;  // empty: no Authorization needed
};

// What does not change while the miner runs.
struct StatusIdentity {
  std::string version;
  bool solo = false;
  int threads = 0;
  std::string randomx;
  int64_t start_ms = 0;  // monotonic
  // The huge-page figure, measured only once the memory is built, so read per request;
  // unset reports unknown.
  std::function<HugePageUse()> huge_pages;
};

// False when `host` names only loopback addresses (or does not resolve, which binding then
// reports); true when other machines could reach a server bound to it.
bool ReachableFromOtherMachines(const std::string& host);

// Compares a request's Authorization value with "Bearer <token>" in time independent of
// where they differ and of the token's length.
bool BearerTokenMatches(const char* authorization, const std::string& token);

// Whether a request's Host header names this machine's loopback: "localhost", an address in
// 127.0.0.0/8 or [::1], each with or without a port. A page the operator opens elsewhere can
// make its own name resolve to 127.0.0.1, but its requests still carry that name, so an
// open loopback server answers only to these. A missing header (HTTP/1.0) is local too.
bool HostHeaderIsLocal(const char* host);

// Whether a request target holds a byte that no well-formed target has: a control byte
// (NUL included, which would otherwise cut the path short) or DEL.
bool TargetHasControlBytes(const char* target, size_t length);

class StatusServer {
 public:
  StatusServer(SharedState& shared, StatusRecord& record, StatusIdentity identity);
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;
  // Stops serving and sampling.
  ~StatusServer();

  // Binds, listens and starts serving and sampling. False with `error` set ("address
  // already in use" and the like) when the address cannot be had.
  bool Start(const StatusServerSettings& settings, std::string& error);
  void Stop();

  // One consistent reading of the miner, as the endpoints report it.
  StatusSnapshot Snapshot() const;
  const HashrateSampler& sampler() const { return sampler_; }

 private:
  struct OpenConnection {
    int fd = -1;
    int64_t opened_ms = 0;
    bool cut = false;
  };

  friend struct StatusServerCallbacks;  // the HTTP library's entry points

  void SampleLoop();
  void CutOverdueConnections(int64_t now_ms);

  SharedState& shared_;
  StatusRecord& record_;
  StatusIdentity identity_;
  HashrateSampler sampler_;
  StatusServerSettings settings_;
  uint8_t expected_digest_[32] = {};
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;

  std::mutex connections_mutex_;  // guards open_
  std::map<MHD_Connection*, OpenConnection> open_;

  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::thread sampler_thread_;
};

}  // namespace kuv
