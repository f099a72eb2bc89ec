// JSON-RPC 1.0 over HTTP/1.1 to the user's own node, with Basic authentication from
// explicit credentials or the node's cookie file. Every failure is a std::runtime_error
// whose message is the complete user-facing text; no secret ever appears in one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace kuv {

struct RpcCredentials {
  std::string user;         // empty when not given
  std::string password;     // may be empty
  std::string cookie_path;  // empty when neither given nor discovered
  std::string network;      // "mainnet", "testnet" or "regtest"; names the cookie places in errors

  // The "user:password" text for the Authorization header, read afresh on every call so a
  // node restart that rewrites its cookie is followed. Throws std::runtime_error.
  std::string Resolve() const;
};

// The default cookie locations for `network`, in order; empty when HOME is not set.
std::vector<std::string> CookieCandidates(const std::string& network);

// One call per connection, "Connection: close", no state between calls: safe to use from
// several threads at once.
class NodeRpcClient {
 public:
  std::string host;  // as the user wrote it; resolved, and echoed in Host and in messages
  uint16_t port = 0;
  RpcCredentials credentials;

  // One JSON-RPC call. `params_json` is ready-made JSON text ("" means "[]"). Returns a copy
  // of the reply's "result" (Null when it has none). Throws std::runtime_error.
  // With `running` given the reply may take as long as the node likes (a long poll), but the
  // call gives up, throwing kStoppedWaiting, within about a quarter second of `running`
  // turning false.
  JsonValue Call(const std::string& method, const std::string& params_json,
                 const std::atomic<bool>* running = nullptr) const;

  // One HTTP POST of `body`. Returns everything after the header block; `status_out` gets
  // the status code. Throws std::runtime_error.
  std::string Post(const std::string& body, int& status_out,
                   const std::atomic<bool>* running = nullptr) const;
};

// The message of a call abandoned because the miner is stopping.
inline constexpr const char* kStoppedWaiting = "stopped waiting for the node";

// The JSON-RPC envelope: {"jsonrpc":"1.0","id":"kuv-miner","method":"M","params":P}.
std::string RpcRequestBody(const std::string& method, const std::string& params_json);

// Splits a whole received HTTP reply into its status code (the leading integer after the
// first space of the header block, 0 when there is none) and its body (everything after the
// first blank line). Throws std::runtime_error when there is no blank line.
void ParseHttpReply(const std::string& raw, int& status, std::string& body);

// The JSON-RPC meaning of one reply: a copy of "result", or std::runtime_error for a 401,
// a body that is not JSON, or a non-Null "error".
JsonValue InterpretRpcReply(const std::string& method, int status, const std::string& body);

}  // namespace kuv
