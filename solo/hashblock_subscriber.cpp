#include "solo/hashblock_subscriber.h"

#include <arpa/inet.h>
#include <strings.h>
#include <zmq.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace kuv {

namespace {

constexpr char kTopic[] = "hashblock";
constexpr int kPollMilliseconds = 250;
// Longer than any frame of a notification: a frame cut to this length never looks like one.
constexpr size_t kKeptFrameBytes = 256;
// A notification has three frames; a fourth already rules the message out, so frames beyond
// it are read and dropped, however many a publisher sends.
constexpr size_t kKeptFrames = 4;

std::string ZmqError() { return zmq_strerror(zmq_errno()); }

// The frames of one message, the first kKeptFrames of them each cut to kKeptFrameBytes.
// False when no message was waiting.
bool ReceiveMessage(void* socket, std::vector<std::string>& frames, size_t& frame_count) {
  frames.clear();
  frame_count = 0;
  int more = 1;
  while (more) {
    char buffer[kKeptFrameBytes];
    const int size = zmq_recv(socket, buffer, sizeof buffer, ZMQ_DONTWAIT);
    if (size < 0) return frame_count > 0;
    ++frame_count;
    if (frames.size() < kKeptFrames)
      frames.emplace_back(buffer, std::min(size_t(size), sizeof buffer));
    size_t length = sizeof more;
    if (zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &length) != 0) more = 0;
  }
  return true;
}

// The topic, the 32-byte block hash and the 4-byte sequence number.
bool IsHashBlockMessage(const std::vector<std::string>& frames) {
  return frames.size() == 3 && frames[0] == kTopic && frames[1].size() == 32 &&
         frames[2].size() == 4;
}

// One warning now and then: the first at once, the next no sooner than a minute later.
class RateLimitedWarning {
 public:
  void Log(const std::string& text) {
    const int64_t now = SteadyMilliseconds();
    if (warned_ && now - last_ < HashBlockSubscriber::kWarningIntervalMs) return;
    LogLine(Colour(kYellow), "warn", text);
    warned_ = true;
    last_ = now;
  }

 private:
  bool warned_ = false;
  int64_t last_ = 0;
};

}  // namespace

bool CheckZmqEndpoint(const std::string& endpoint, std::string& error) {
  if (endpoint.rfind("inproc://", 0) == 0) {
    error = "an inproc:// endpoint lies inside this process, where no node is";
    return false;
  }
  if (endpoint.rfind("tcp://", 0) == 0) {
    const size_t colon = endpoint.rfind(':');
    const std::string port = endpoint.substr(colon + 1);
    const long number = port.find_first_not_of("0123456789") == std::string::npos &&
                                !port.empty() && port.size() <= 5
                            ? std::strtol(port.c_str(), nullptr, 10)
                            : 0;
    if (colon < 6 || number < 1 || number > 65535) {
      error = "a tcp:// endpoint needs a port from 1 to 65535";
      return false;
    }
  }
  void* context = zmq_ctx_new();
  if (context == nullptr) {
    error = ZmqError();
    return false;
  }
  void* socket = zmq_socket(context, ZMQ_SUB);
  bool ok = socket != nullptr;
  if (ok) {
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    ok = zmq_connect(socket, endpoint.c_str()) == 0;
  }
  if (!ok) error = ZmqError();
  if (socket != nullptr) zmq_close(socket);
  zmq_ctx_term(context);
  return ok;
}

bool ZmqEndpointIsLocal(const std::string& endpoint) {
  if (endpoint.rfind("ipc://", 0) == 0) return true;
  constexpr std::string_view kTcp = "tcp://";
  const size_t colon = endpoint.rfind(':');
  if (endpoint.rfind(kTcp, 0) != 0 || colon < kTcp.size()) return false;
  // A source address ("tcp://eth0;10.0.0.5:28332") or anything else but a plain host is
  // not looked into: it is simply not taken as local.
  const std::string host = endpoint.substr(kTcp.size(), colon - kTcp.size());
  if (strcasecmp(host.c_str(), "localhost") == 0 || host == "[::1]") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

HashBlockSubscriber::HashBlockSubscriber(std::string endpoint, const std::atomic<bool>& running,
                                         std::function<void(const Hash32&)> on_block)
    : endpoint_(std::move(endpoint)), running_(running), on_block_(std::move(on_block)) {}

HashBlockSubscriber::~HashBlockSubscriber() {
  if (monitor_ != nullptr) zmq_close(monitor_);
  if (socket_ != nullptr) zmq_close(socket_);
  if (context_ != nullptr) zmq_ctx_term(context_);
}

bool HashBlockSubscriber::Open(std::string& error) {
  context_ = zmq_ctx_new();
  if (context_ != nullptr) socket_ = zmq_socket(context_, ZMQ_SUB);
  if (socket_ == nullptr) {
    error = ZmqError();
    return false;
  }
  const int linger = 0;
  const int keepalive = 1;  // notices a publisher that vanished without closing
  const int reconnect_max_ms = 5000;
  const int64_t max_frame_bytes = kMaxFrameBytes;
  zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(socket_, ZMQ_TCP_KEEPALIVE, &keepalive, sizeof keepalive);
  zmq_setsockopt(socket_, ZMQ_RECONNECT_IVL_MAX, &reconnect_max_ms, sizeof reconnect_max_ms);
  if (zmq_setsockopt(socket_, ZMQ_MAXMSGSIZE, &max_frame_bytes, sizeof max_frame_bytes) != 0 ||
      zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, kTopic, sizeof kTopic - 1) != 0) {
    error = ZmqError();
    return false;
  }
  // The monitor tells of connections libzmq dropped, among them those it cut for a frame over
  // the limit. The inproc name needs to be unique only within this subscriber's own context.
  const char monitor_endpoint[] = "inproc://hashblock-monitor";
  if (zmq_socket_monitor(socket_, monitor_endpoint,
                         ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_RETRIED) != 0 ||
      (monitor_ = zmq_socket(context_, ZMQ_PAIR)) == nullptr ||
      zmq_setsockopt(monitor_, ZMQ_LINGER, &linger, sizeof linger) != 0 ||
      zmq_connect(monitor_, monitor_endpoint) != 0 ||
      zmq_connect(socket_, endpoint_.c_str()) != 0) {
    error = ZmqError();
    return false;
  }
  return true;
}

int HashBlockSubscriber::ReadEvent() {
  // An event is two frames: 2 bytes of event number and 4 of value, then the peer's address.
  uint8_t event[6] = {};
  const int size = zmq_recv(monitor_, event, sizeof event, ZMQ_DONTWAIT);
  int more = 1;
  size_t length = sizeof more;
  while (zmq_getsockopt(monitor_, ZMQ_RCVMORE, &more, &length) == 0 && more) {
    char rest[256];
    if (zmq_recv(monitor_, rest, sizeof rest, ZMQ_DONTWAIT) < 0) break;
    length = sizeof more;
  }
  if (size < 2) return 0;
  uint16_t number;
  std::memcpy(&number, event, sizeof number);  // in the host's byte order
  return number;
}

void HashBlockSubscriber::Run() {
  RateLimitedWarning malformed;
  RateLimitedWarning disconnected;
  std::vector<std::string> frames;
  size_t frame_count = 0;
  // libzmq reconnects by itself after a connection fails, but not after one it cut for
  // breaking the protocol (a frame over the limit): then no retry follows the loss, and the
  // subscriber connects afresh itself, no more than once every kReconnectMs.
  int64_t reconnect_at = -1;
  while (running_.load()) {
    zmq_pollitem_t items[2] = {{socket_, 0, ZMQ_POLLIN, 0}, {monitor_, 0, ZMQ_POLLIN, 0}};
    const int ready = zmq_poll(items, 2, kPollMilliseconds);
    if (reconnect_at >= 0 && SteadyMilliseconds() >= reconnect_at) {
      reconnect_at = -1;
      zmq_disconnect(socket_, endpoint_.c_str());
      if (zmq_connect(socket_, endpoint_.c_str()) != 0)
        LogLine(Colour(kYellow), "warn",
                "cannot connect to " + endpoint_ + " again: " + ZmqError());
    }
    if (ready <= 0) continue;
    if (items[1].revents & ZMQ_POLLIN) {
      const int event = ReadEvent();
      if (event == ZMQ_EVENT_DISCONNECTED) {
        disconnected.Log("lost the connection to " + endpoint_ +
                         " (the publisher went away, or sent a frame over " +
                         std::to_string(kMaxFrameBytes) +
                         " bytes, which is refused); reconnecting");
        reconnect_at = SteadyMilliseconds() + kReconnectMs;
      } else if (event == ZMQ_EVENT_CONNECT_RETRIED) {
        reconnect_at = -1;
      }
    }
    if (!(items[0].revents & ZMQ_POLLIN)) continue;
    while (running_.load() && ReceiveMessage(socket_, frames, frame_count)) {
      if (IsHashBlockMessage(frames)) {
        Hash32 block_hash;
        // The node sends the hash as people read it, the reverse of the header's order.
        std::reverse_copy(frames[1].begin(), frames[1].end(), block_hash.begin());
        on_block_(block_hash);
        continue;
      }
      malformed.Log("ignored a message from " + endpoint_ +
                    " that is not a hashblock notification (" + std::to_string(frame_count) +
                    " frame(s))");
    }
  }
}

bool NotifiedRefresh::Notify(const Hash32& block_hash) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (have_tip_ && block_hash == tip_) return false;
  newest_ = block_hash;
  const bool wake = !pending_;
  pending_ = true;
  return wake;
}

void NotifiedRefresh::SetTip(const Hash32& tip) {
  std::lock_guard<std::mutex> guard(mutex_);
  tip_ = tip;
  have_tip_ = true;
  if (pending_ && newest_ == tip) pending_ = false;
}

bool NotifiedRefresh::TakeDue(int64_t now_ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!pending_ || !spacing_.Take(now_ms)) return false;
  pending_ = false;
  return true;
}

}  // namespace kuv
