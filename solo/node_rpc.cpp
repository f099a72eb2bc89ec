#include "solo/node_rpc.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/base64.h"
#include "base/clock.h"

namespace kuv {
namespace {

constexpr int kSocketTimeoutSeconds = 30;
constexpr size_t kReadChunk = 8192;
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
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Frees the resolver's list on every way out of the connect loop.
class AddressList {
 public:
  AddressList() = default;
  ~AddressList() {
    if (list_ != nullptr) freeaddrinfo(list_);
  }
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;

  addrinfo** out() { return &list_; }
  const addrinfo* get() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

// The C library's leading-integer reading (blanks skipped, optional sign, digits up to the
// first non-digit), clamped to int instead of overflowing.
int LeadingInt(const char* text) {
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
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

// connect() that gives up after the usual time-out or as soon as `running` turns false.
// True when connected; the socket is left blocking either way.
bool ConnectStoppable(int fd, const addrinfo* address, const std::atomic<bool>& running) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  bool connected = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    const int64_t deadline = SteadyMilliseconds() + kSocketTimeoutSeconds * 1000;
    while (running.load() && SteadyMilliseconds() < deadline) {
      pollfd waiting{fd, POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, kStopCheckMilliseconds);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      break;
    }
  }
  fcntl(fd, F_SETFL, flags);
  return connected;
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
    throw std::runtime_error("the node's reply had no HTTP headers");
  }
  std::string headers = raw.substr(0, separator);
  size_t space = headers.find(' ');
  status = space == std::string::npos ? 0 : LeadingInt(headers.c_str() + space + 1);
  body = raw.substr(separator + 4);
}

JsonValue InterpretRpcReply(const std::string& method, int status, const std::string& body) {
  if (status == 401) {
    throw std::runtime_error(
        "the node refused the credentials (HTTP 401). Either pass --rpcuser and --rpcpassword "
        "matching kuv.conf, or let the miner read <datadir>/.cookie -- which only works if the "
        "node has no rpcuser set.");
  }
  JsonValue reply;
  std::string error;
  if (!ParseJson(body, reply, error)) {
    throw std::runtime_error("the node's reply was not JSON (" + error +
                             "): " + body.substr(0, kBodyExcerpt));
  }
  const JsonValue& rpc_error = reply.Get("error");
  if (rpc_error.type != JsonType::Null) {
    std::string message = StringOrEmpty(rpc_error.Get("message"));
    if (message.empty()) message = "the node returned an error";
    throw std::runtime_error(method + ": " + message);
  }
  return reply.Get("result");
}

JsonValue NodeRpcClient::Call(const std::string& method, const std::string& params_json,
                              const std::atomic<bool>* running) const {
  int status = 0;
  std::string body = Post(RpcRequestBody(method, params_json), status, running);
  return InterpretRpcReply(method, status, body);
}

std::string NodeRpcClient::Post(const std::string& body, int& status_out,
                                const std::atomic<bool>* running) const {
  const std::string port_text = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddressList addresses;
  int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, addresses.out());
  if (rc != 0 || addresses.get() == nullptr) {
    std::string reason = rc != 0 ? gai_strerror(rc) : "no address found";
    throw std::runtime_error("cannot resolve " + host + ": " + reason);
  }

  SocketHolder socket_holder;
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    int fd = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (fd < 0) continue;
    socket_holder.Reset(fd);
    timeval timeout{};
    timeout.tv_sec = kSocketTimeoutSeconds;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (running != nullptr) {
      // A long poll: no limit on the node's answer, but a look at the flag between waits.
      timeout.tv_sec = 0;
      timeout.tv_usec = kStopCheckMilliseconds * 1000;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (running != nullptr ? ConnectStoppable(fd, address, *running)
                           : ::connect(fd, address->ai_addr, address->ai_addrlen) == 0)
      break;
    socket_holder.Close();
    if (running != nullptr && !running->load()) throw std::runtime_error(kStoppedWaiting);
  }
  if (socket_holder.get() < 0) {
    throw std::runtime_error("cannot reach the node at " + host + ":" + port_text +
                             ". Is kuvd running, and does kuv.conf have server=1?");
  }
  const int fd = socket_holder.get();

  std::string request =
      "POST / HTTP/1.1\r\nHost: " + host + ":" + port_text + "\r\nAuthorization: Basic " +
      Base64Encode(credentials.Resolve()) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;

  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("the node closed the connection while being asked");
    sent += size_t(n);
  }

  std::string raw;
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && running != nullptr &&
        (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!running->load()) throw std::runtime_error(kStoppedWaiting);
      continue;
    }
    if (n <= 0) break;
    raw.append(chunk, size_t(n));
  }
  socket_holder.Close();

  std::string reply_body;
  ParseHttpReply(raw, status_out, reply_body);
  return reply_body;
}

}  // namespace kuv
