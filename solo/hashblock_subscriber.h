// The node's ZeroMQ "hashblock" notifications: a SUB socket on the node's publisher whose
// every well-formed message says the chain tip has moved. libzmq reconnects on its own, so
// a publisher that is down or restarts only means that no notification comes meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace kuv {

// False with the reason when libzmq cannot subscribe at `endpoint` (a malformed endpoint,
// a transport it does not know, a TCP port outside 1..65535, or inproc://, which no node
// can reach).
bool CheckZmqEndpoint(const std::string& endpoint, std::string& error);

class HashBlockSubscriber {
 public:
  // `on_block` is called on the subscriber's thread for every "hashblock" notification.
  HashBlockSubscriber(std::string endpoint, const std::atomic<bool>& running,
                      std::function<void()> on_block);
  ~HashBlockSubscriber();
  HashBlockSubscriber(const HashBlockSubscriber&) = delete;
  HashBlockSubscriber& operator=(const HashBlockSubscriber&) = delete;

  // Makes the socket and starts connecting (in the background). False with the reason.
  bool Open(std::string& error);
  // The body of the subscriber's thread: receives until `running` turns false, within about
  // a quarter second of that. Malformed messages are ignored, with a warning at most once a
  // minute.
  void Run();

  const std::string& endpoint() const { return endpoint_; }

 private:
  const std::string endpoint_;
  const std::atomic<bool>& running_;
  const std::function<void()> on_block_;
  void* context_ = nullptr;
  void* socket_ = nullptr;
};

}  // namespace kuv
