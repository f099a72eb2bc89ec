#include "solo/hashblock_subscriber.h"

#include <zmq.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace kuv {

namespace {

constexpr char kTopic[] = "hashblock";
constexpr int kPollMilliseconds = 250;
constexpr int64_t kWarningIntervalMs = 60000;
// Longer than any real notification; anything bigger is not one and is dropped.
constexpr size_t kMaxFrameBytes = 256;

std::string ZmqError() { return zmq_strerror(zmq_errno()); }

// Every frame of one message, each cut to kMaxFrameBytes (which no frame of a notification
// reaches, so a cut frame never looks like one). False when no message was waiting.
bool ReceiveMessage(void* socket, std::vector<std::string>& frames) {
  frames.clear();
  int more = 1;
  while (more) {
    char buffer[kMaxFrameBytes];
    const int size = zmq_recv(socket, buffer, sizeof buffer, ZMQ_DONTWAIT);
    if (size < 0) return !frames.empty();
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

HashBlockSubscriber::HashBlockSubscriber(std::string endpoint, const std::atomic<bool>& running,
                                         std::function<void()> on_block)
    : endpoint_(std::move(endpoint)), running_(running), on_block_(std::move(on_block)) {}

HashBlockSubscriber::~HashBlockSubscriber() {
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
  zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(socket_, ZMQ_TCP_KEEPALIVE, &keepalive, sizeof keepalive);
  zmq_setsockopt(socket_, ZMQ_RECONNECT_IVL_MAX, &reconnect_max_ms, sizeof reconnect_max_ms);
  if (zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, kTopic, sizeof kTopic - 1) != 0 ||
      zmq_connect(socket_, endpoint_.c_str()) != 0) {
    error = ZmqError();
    return false;
  }
  return true;
}

void HashBlockSubscriber::Run() {
  bool warned = false;
  int64_t last_warning = 0;
  while (running_.load()) {
    zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, kPollMilliseconds) <= 0 || !(item.revents & ZMQ_POLLIN)) continue;
    std::vector<std::string> frames;
    while (running_.load() && ReceiveMessage(socket_, frames)) {
      if (IsHashBlockMessage(frames)) {
        on_block_();
        continue;
      }
      const int64_t now = SteadyMilliseconds();
      if (!warned || now - last_warning >= kWarningIntervalMs) {
        LogLine(Colour(kYellow), "warn",
                "ignored a message from " + endpoint_ + " that is not a hashblock notification (" +
                    std::to_string(frames.size()) + " frame(s))");
        warned = true;
        last_warning = now;
      }
    }
  }
}

}  // namespace kuv
