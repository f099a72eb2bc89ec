// The HTTP status server: /api/status, /api/history, /metrics and the dashboard page at /,
// which only read, and, behind the access token only, POST /api/pause and /api/resume. Off
// unless the user gives --api-port.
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

#include "base/net.h"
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
  // How often listening is tried again while the address is this machine's but cannot be
  // had (a port another program holds).
  int64_t retry_ms = 30000;
};

// "http://127.0.0.1:8080/", brackets around an IPv6 address, and " (token required)" with
// a token: where the server is, as the log names it.
std::string StatusServerUrl(const StatusServerSettings& settings);

enum class StartOutcome {
  kServing,
  // The address is this machine's but cannot be had now (a port in use, descriptors or
  // memory short): the server samples, and tries to listen again every retry_ms.
  kRetrying,
  // Trying again would not help: the address does not resolve, this machine does not have
  // it, or this user may not bind it.
  kFailed,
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

  // Binds, listens and starts serving and sampling. Unless serving, `error` says why
  // ("the status server cannot listen on 127.0.0.1:8080: Address already in use"). While
  // retrying, each try that fails is logged at most once a minute, and the one that
  // succeeds always.
  StartOutcome Start(const StatusServerSettings& settings, std::string& error);
  // Stops serving, sampling and retrying.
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

  // One try at binding `address_` and starting the library; false with the reason (an
  // errno value in `error_number`, 0 where none applies).
  bool Listen(std::string& reason, int& error_number);
  // A try that is due, on the sampler thread.
  void ListenAgain(int64_t now_ms);
  void SampleLoop();
  void CutOverdueConnections(int64_t now_ms);

  SharedState& shared_;
  StatusRecord& record_;
  StatusIdentity identity_;
  HashrateSampler sampler_;
  StatusServerSettings settings_;
  uint8_t expected_digest_[32] = {};
  TcpAddress address_;  // settings_ resolved, once per Start
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;

  // Set by Start, then the sampler thread's own.
  int64_t asked_ms_ = 0;      // when Start was called
  int64_t next_try_ms_ = -1;  // -1: no try due (serving)
  int64_t last_warning_ms_ = 0;
  mutable std::mutex listen_mutex_;  // guards listen_, which the snapshot reads
  ListenRecord listen_;

  std::mutex connections_mutex_;  // guards open_
  std::map<MHD_Connection*, OpenConnection> open_;

  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::thread sampler_thread_;
};

}  // namespace kuv
