#include "solo/node_rpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "base/base64.h"
#include "base/clock.h"
#include "base/net.h"
#include "base/numbers.h"
#include "base/peer_text.h"

namespace kuv {
namespace {

// Connecting and sending are bounded even for a long poll, whose answer is not.
constexpr int64_t kConnectSendMs = 30000;
constexpr size_t kReadChunk = 65536;
constexpr size_t kBodyExcerpt = 160;
// How often a stoppable call looks at its running flag.
constexpr int kStopCheckMilliseconds = 250;

// Closes the descriptor on every way out of Post, including the throwing ones.
class SocketHolder {
 public:
  explicit SocketHolder(int fd = -1) : fd_(fd) {}
  ~SocketHolder() { Close(); }
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;

  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The C library's leading-integer reading (blanks skipped, optional sign, digits up to the
// first non-digit), clamped to int instead of overflowing.
int LeadingInt(const char* text) {
  const int64_t value = LeadingIntegerOr(text, 0);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return int(value);
}

std::string ReadCookieLine(const std::string& path, bool& opened) {
  opened = false;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::string line;
  int c;
  while ((c = std::fgetc(file)) != EOF && c != '\n') line += char(c);
  // A directory opens but cannot be read: report it like an unreadable file.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return {};
  opened = true;
  return line;
}

// What one call waits under: an overall deadline (0: none) and the flags that end it early.
struct Waiting {
  int64_t deadline = 0;
  const std::atomic<bool>* running = nullptr;
  const std::atomic<bool>* patience = nullptr;

  bool Stopped() const {
    return (running != nullptr && !running->load()) || (patience != nullptr && !patience->load());
  }
};

// Waits until `fd` is ready for `events` (or has an error for the next call to report).
// False once the deadline has passed; throws kStoppedWaiting once a flag turned false. A signal
// only ends one poll() early, never the wait.
bool WaitFor(int fd, short events, const Waiting& waiting) {
  for (;;) {
    if (waiting.Stopped()) throw RpcError(RpcFailure::kStopped, kStoppedWaiting);
    int64_t slice = kStopCheckMilliseconds;
    if (waiting.deadline > 0) {
      const int64_t left = waiting.deadline - SteadyMilliseconds();
      if (left <= 0) return false;
      slice = std::min(slice, left);
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, int(slice));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}


RpcError TooLate(const std::string& where, size_t received) {
  return RpcError(RpcFailure::kNoAnswer,
                  "the node at " + where + " did not finish its answer within " +
                      std::to_string(kCallDeadlineMs / 1000) + " s (" + std::to_string(received) +
                      " bytes received); it may be overloaded");
}

RpcError TooLarge(const std::string& where) {
  return RpcError(RpcFailure::kAnswer,
                  "the node's reply is larger than 64 MiB; the miner stopped reading it. Is "
                  "it really kuvd that answers at " +
                      where + "?");
}

void SendRequest(int fd, const std::string& request, const Waiting& waiting,
                 const std::string& where) {
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, waiting)) throw TooLate(where, 0);
    } else {
      throw RpcError(RpcFailure::kNoAnswer, "the node closed the connection while being asked");
    }
  }
}

// Reads to the declared length, or to the node's close when it declares none. The limit is
// checked before each append, so the buffer never grows past it. `header_end` is where the
// blank line after the headers starts (npos without one).
std::string ReadReply(int fd, const Waiting& waiting, const std::string& where,
                      size_t& header_end) {
  std::string raw;
  header_end = std::string::npos;
  size_t expected = 0;  // headers, blank line and body; 0 while unknown
  char chunk[kReadChunk];
  for (;;) {
    if (expected != 0 && raw.size() >= expected) break;
    if (!WaitFor(fd, POLLIN, waiting)) throw TooLate(where, raw.size());
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    if (size_t(n) > kMaxReplyBytes - raw.size()) throw TooLarge(where);
    const size_t searched = raw.size() < 3 ? 0 : raw.size() - 3;
    raw.append(chunk, size_t(n));
    if (header_end != std::string::npos) continue;
    header_end = raw.find("\r\n\r\n", searched);
    if (header_end == std::string::npos) continue;
    size_t length = 0;
    if (ReplyContentLength(std::string_view(raw).substr(0, header_end), length)) {
      if (length > kMaxReplyBytes - (header_end + 4)) throw TooLarge(where);
      expected = header_end + 4 + length;
      raw.reserve(expected);
    }
  }
  if (expected != 0) {
    if (raw.size() < expected)
      throw RpcError(RpcFailure::kNoAnswer,
                     "the node closed the connection in the middle of its reply");
    raw.resize(expected);
  }
  return raw;
}

}  // namespace

std::vector<std::string> CookieCandidates(const std::string& network) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return {};
  std::string base = std::string(home) + "/.kuv";
  std::string subdirectory;
  if (network == "testnet") {
    subdirectory = "/testnet3";
  } else if (network == "regtest") {
    subdirectory = "/regtest";
  }
  return {base + subdirectory + "/.cookie"};
}

std::string RpcCredentials::Resolve() const {
  if (!user.empty()) return user + ":" + password;
  if (cookie_path.empty()) {
    throw std::runtime_error(
        "no RPC credentials. Pass --rpcuser and --rpcpassword, or --rpccookie pointing at the "
        "node's .cookie file.");
  }
  bool opened = false;
  std::string line = ReadCookieLine(cookie_path, opened);
  if (!opened) {
    std::string places;
    std::vector<std::string> candidates = CookieCandidates(network);
    if (candidates.empty()) places = "\n    (nowhere: no HOME or APPDATA)";
    for (const std::string& candidate : candidates) places += "\n    " + candidate;
    throw std::runtime_error(
        "cannot read the cookie at " + cookie_path +
        ". Is the node running, and is this the right datadir?\n  Looked in:" + places +
        "\n  Pass --rpccookie with the path to your node's .cookie if it is "
        "somewhere else.");
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // The message names the path only: the line is the secret.
  if (line.find(':') == std::string::npos) {
    throw std::runtime_error("the cookie at " + cookie_path + " is not in user:password form");
  }
  return line;
}

std::string RpcRequestBody(const std::string& method, const std::string& params_json) {
  return "{\"jsonrpc\":\"1.0\",\"id\":\"kuv-miner\",\"method\":\"" + method +
         "\",\"params\":" + (params_json.empty() ? std::string("[]") : params_json) + "}";
}

void ParseHttpReply(const std::string& raw, int& status, std::string& body) {
  size_t separator = raw.find("\r\n\r\n");
  if (separator == std::string::npos) {
    throw RpcError(RpcFailure::kNoAnswer, "the node's reply had no HTTP headers");
  }
  std::string headers = raw.substr(0, separator);
  size_t space = headers.find(' ');
  status = space == std::string::npos ? 0 : LeadingInt(headers.c_str() + space + 1);
  body = raw.substr(separator + 4);
}

bool ReplyContentLength(std::string_view headers, size_t& length) {
  static constexpr std::string_view kName = "content-length";
  bool found = false;
  size_t at = 0;
  while (at <= headers.size()) {
    size_t end = headers.find("\r\n", at);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(at, end - at);
    at = end + 2;
    const size_t colon = line.find(':');
    if (colon != kName.size()) continue;
    bool same = true;
    for (size_t i = 0; i < kName.size(); ++i)
      same = same && char(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
    if (!same) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (found || value.empty() || value.size() > 18) return false;
    size_t number = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + size_t(c - '0');
    }
    found = true;
    length = number;
  }
  return found;
}

JsonValue InterpretRpcReply(const std::string& method, int status, const std::string& body) {
  if (status == 401) {
    // A node that restarted has written a new cookie; the next call reads it.
    throw RpcError(
        RpcFailure::kNoAnswer,
        "the node refused the credentials (HTTP 401). Either pass --rpcuser and --rpcpassword "
        "matching kuv.conf, or let the miner read <datadir>/.cookie -- which only works if the "
        "node has no rpcuser set.");
  }
  JsonValue reply;
  std::string error;
  if (!ParseJson(body, reply, error)) {
    // A 5xx without a JSON-RPC body comes from the HTTP server, not from the node's verdict.
    throw RpcError(status >= 500 ? RpcFailure::kNoAnswer : RpcFailure::kAnswer,
                   "the node's reply was not JSON (" + error +
                       "): " + EscapeForConsole(body.substr(0, kBodyExcerpt)));
  }
  const JsonValue& rpc_error = reply.Get("error");
  if (rpc_error.type != JsonType::Null) {
    std::string message = StringOrEmpty(rpc_error.Get("message")).Escaped();
    if (message.empty()) message = "the node returned an error";
    // -28: the node is still loading and will answer properly soon.
    const JsonValue& code = rpc_error.Get("code");
    const bool warming_up = code.type == JsonType::Number && code.number == -28;
    throw RpcError(warming_up ? RpcFailure::kNoAnswer : RpcFailure::kAnswer,
                   method + ": " + message);
  }
  return reply.Get("result");
}

JsonValue NodeRpcClient::Call(const std::string& method, const std::string& params_json,
                              const std::atomic<bool>* running,
                              const std::atomic<bool>* patience) const {
  try {
    int status = 0;
    std::string body = Post(RpcRequestBody(method, params_json), status, running, patience);
    return InterpretRpcReply(method, status, body);
  } catch (const std::bad_alloc&) {
    throw RpcError(RpcFailure::kNoAnswer,
                   "ran out of memory with the node's reply to " + method);
  }
}

std::string NodeRpcClient::Post(const std::string& body, int& status_out,
                                const std::atomic<bool>* running,
                                const std::atomic<bool>* patience) const {
  const std::string where = host + ":" + std::to_string(port);
  std::vector<TcpAddress> addresses;
  std::string reason;
  if (!ResolveTcp(host, port, false, addresses, reason))
    throw RpcError(RpcFailure::kNoAnswer, "cannot resolve " + host + ": " + reason);

  if (patience == nullptr) patience = default_patience;
  const int64_t started = SteadyMilliseconds();
  // A long poll (`running` given) has no deadline for its answer; everything else has one
  // for the whole call.
  Waiting reading{running != nullptr ? 0 : started + kCallDeadlineMs, running, patience};
  Waiting connecting = reading;
  connecting.deadline = running != nullptr ? started + kConnectSendMs : reading.deadline;

  ConnectLimits limits;
  limits.deadline_ms = connecting.deadline;
  limits.stop_requested = [&connecting] { return connecting.Stopped(); };
  int failure = 0;
  SocketHolder socket_holder(ConnectTcp(addresses, limits, failure));
  if (socket_holder.get() < 0) {
    if (failure == ECANCELED) throw RpcError(RpcFailure::kStopped, kStoppedWaiting);
    throw RpcError(RpcFailure::kNoAnswer, "cannot reach the node at " + where +
                                              ". Is kuvd running, and does kuv.conf have server=1?");
  }
  const int fd = socket_holder.get();

  std::string login;
  try {
    login = credentials.Resolve();
  } catch (const std::runtime_error& e) {
    // While the node restarts its cookie may be missing for a moment.
    throw RpcError(RpcFailure::kNoAnswer, e.what());
  }
  const std::string request =
      "POST / HTTP/1.1\r\nHost: " + where + "\r\nAuthorization: Basic " + Base64Encode(login) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;

  SendRequest(fd, request, connecting, where);
  size_t header_end = std::string::npos;
  std::string raw = ReadReply(fd, reading, where, header_end);
  socket_holder.Close();

  std::string ignored;
  ParseHttpReply(raw.substr(0, header_end == std::string::npos ? raw.size() : header_end + 4),
                 status_out, ignored);
  raw.erase(0, header_end + 4);
  return raw;
}

}  // namespace kuv
