// Shared helpers for the pool client tests: a client wired to a socket pair and a recorder
// of everything it reports.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pool/stratum_client.h"

namespace kuv::testing_pool {

// A valid RandomX seed, prevhash and merkle node (32 bytes each).
inline const std::string kSeedHex(64, 'a');
inline const std::string kPrevhashHex =
    "00000000000000010000000200000003000000040000000500000006000000ff";
inline const std::string kNodeHex(64, '5');
// coinb1 of 46 bytes: the script starts with a 3-byte push of 200000 (40 0d 03).
inline const std::string kCoinb1Hex =
    "01000000"
    "01" +
    std::string(64, '0') +
    "ffffffff"
    "20"
    "03400d03";
inline const std::string kCoinb2Hex = "ffffffff0100000000";

// mining.notify params as raw JSON texts, one per element; edit and join with NotifyLine.
inline std::vector<std::string> NotifyParams() {
  return {"\"job1\"",
          "\"" + kPrevhashHex + "\"",
          "\"" + kCoinb1Hex + "\"",
          "\"" + kCoinb2Hex + "\"",
          "[\"" + kNodeHex + "\"]",
          "\"20000000\"",
          "\"1d00ffff\"",
          "\"5f5e1000\"",
          "true",
          "\"" + kSeedHex + "\""};
}

inline std::string NotifyLine(const std::vector<std::string>& params) {
  std::string line = "{\"id\":null,\"method\":\"mining.notify\",\"params\":[";
  for (size_t i = 0; i < params.size(); ++i) line += (i ? "," : "") + params[i];
  return line + "]}";
}

// Records every callback as one text, in order.
struct Recorder {
  std::vector<std::string> events;
  std::vector<StratumJob> jobs;
  std::vector<double> difficulties;

  // Sets every callback of `client` to record here; `stop_requested` is passed through.
  void Attach(StratumClient& client, std::function<bool()> stop_requested = {}) {
    StratumCallbacks callbacks;
    callbacks.on_job = [this](const StratumJob& job) {
      jobs.push_back(job);
      events.push_back("job " + job.job_id.raw());
    };
    callbacks.on_difficulty = [this](double difficulty) {
      difficulties.push_back(difficulty);
      events.push_back("difficulty " + std::to_string(difficulty));
    };
    callbacks.on_share_result = [this](bool accepted, const std::string& reason) {
      events.push_back(std::string(accepted ? "accepted" : "rejected") + " '" + reason + "'");
    };
    callbacks.on_info = [this](const std::string& text) { events.push_back("info: " + text); };
    callbacks.on_error = [this](const std::string& text) { events.push_back("error: " + text); };
    callbacks.stop_requested = std::move(stop_requested);
    client.SetCallbacks(std::move(callbacks));
  }
};

// Settings for a plain connection to host:port with the given login.
inline StratumSettings PoolSettings(const std::string& host, uint16_t port, const std::string& user,
                                    const std::string& password, TlsSettings tls = {}) {
  StratumSettings settings;
  settings.host = host;
  settings.port = port;
  settings.user = user;
  settings.password = password;
  settings.tls = std::move(tls);
  return settings;
}

// Gives the client one end of a socket pair as its connection; the other end (peer)
// receives what it sends.
inline int ConnectToPair(StratumClient& client) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  client.UseConnection(fds[0]);
  return fds[1];
}

// Everything the client has sent so far, without waiting.
inline std::string DrainPeer(int peer) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) out.append(buffer, n);
  return out;
}

// The ids of the submits waiting for the pool's answer, oldest first.
inline std::vector<int64_t> PendingIds(const StratumClient& client) {
  std::vector<int64_t> ids;
  for (const auto& [id, sent_ns] : client.Session().pending_submits) ids.push_back(id);
  return ids;
}

// Sets or unsets one environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_old_ = true;
      old_ = old;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (had_old_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_old_ = false;
  std::string old_;
};

}  // namespace kuv::testing_pool
