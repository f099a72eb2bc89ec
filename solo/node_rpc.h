// JSON-RPC 1.0 over HTTP/1.1 to the user's own node, with Basic authentication from
// explicit credentials or the node's cookie file. Every failure is a std::runtime_error
// whose message is the complete user-facing text; no secret ever appears in one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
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

// How a call failed. kNoAnswer: the node gave no verdict (no connection, a broken or late
// reply, HTTP 401 or 5xx without a JSON-RPC error, no readable cookie), so asking again may
// succeed. kStopped: the miner stopped waiting. kAnswer: the node answered, and asking again
// would get the same (its JSON-RPC error, a reply that is not JSON or is too large).
enum class RpcFailure { kNoAnswer, kStopped, kAnswer };

class RpcError : public std::runtime_error {
 public:
  RpcError(RpcFailure kind, const std::string& message)
      : std::runtime_error(message), failure(kind) {}
  RpcFailure failure;
};

// The most a reply (headers and body) may hold; a longer one is refused, not read on.
inline constexpr size_t kMaxReplyBytes = size_t(64) << 20;
// The whole of an ordinary call, from connect to the last byte of the reply.
inline constexpr int64_t kCallDeadlineMs = 30000;

// One call per connection, "Connection: close", no state between calls: safe to use from
// several threads at once.
class NodeRpcClient {
 public:
  std::string host;  // as the user wrote it; resolved, and echoed in Host and in messages
  uint16_t port = 0;
  RpcCredentials credentials;
  // The `patience` of every call that brings none of its own (the miner's running flag, so
  // that Ctrl-C does not wait out a slow node); null: none.
  const std::atomic<bool>* default_patience = nullptr;

  // One JSON-RPC call. `params_json` is ready-made JSON text ("" means "[]"). Returns a copy
  // of the reply's "result" (Null when it has none). Throws RpcError (memory exhaustion
  // included), or std::runtime_error when there are no credentials at all.
  // An ordinary call ends within kCallDeadlineMs. With `running` given the reply may take as
  // long as the node likes (a long poll), but the call gives up, throwing kStoppedWaiting,
  // within about a quarter second of `running` turning false. With `patience` given the call
  // keeps its deadline and also gives up that way once `patience` turns false. A signal
  // arriving during a call neither ends nor shortens it.
  JsonValue Call(const std::string& method, const std::string& params_json,
                 const std::atomic<bool>* running = nullptr,
                 const std::atomic<bool>* patience = nullptr) const;

  // One HTTP POST of `body`. Returns everything after the header block; `status_out` gets
  // the status code. Throws RpcError; same waiting rules as Call.
  std::string Post(const std::string& body, int& status_out,
                   const std::atomic<bool>* running = nullptr,
                   const std::atomic<bool>* patience = nullptr) const;
};

// The message of a call abandoned because the miner is stopping.
inline constexpr const char* kStoppedWaiting = "stopped waiting for the node";

// The JSON-RPC envelope: {"jsonrpc":"1.0","id":"kuv-miner","method":"M","params":P}.
std::string RpcRequestBody(const std::string& method, const std::string& params_json);

// Splits a whole received HTTP reply into its status code (the leading integer after the
// first space of the header block, 0 when there is none) and its body (everything after the
// first blank line). Throws std::runtime_error when there is no blank line.
void ParseHttpReply(const std::string& raw, int& status, std::string& body);

// The declared length of the body in a header block (without the blank line): true with
// `length` set when exactly one well-formed Content-Length is present.
bool ReplyContentLength(std::string_view headers, size_t& length);

// The JSON-RPC meaning of one reply: a copy of "result", or RpcError for a 401, a body that
// is not JSON, or a non-Null "error". A 401, and a 5xx whose body carries no JSON-RPC error,
// are kNoAnswer; so is the node's "still warming up" error (-28).
JsonValue InterpretRpcReply(const std::string& method, int status, const std::string& body);

}  // namespace kuv
