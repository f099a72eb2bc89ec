// The node's ZeroMQ "hashblock" notifications: a SUB socket on the node's publisher whose
// every well-formed message says the chain tip has moved. libzmq reconnects on its own, so
// a publisher that is down or restarts only means that no notification comes meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/hex.h"
#include "solo/refresh_spacing.h"

namespace kuv {

// False with the reason when libzmq cannot subscribe at `endpoint` (a malformed endpoint,
// a transport it does not know, a TCP port outside 1..65535, or inproc://, which no node
// can reach).
bool CheckZmqEndpoint(const std::string& endpoint, std::string& error);

// Whether `endpoint` stays on this machine: an ipc:// socket, or tcp:// to an address in
// 127.0.0.0/8 (dotted, as written), [::1] or localhost. libzmq holds a multi-part message
// until its last frame, however many frames that takes, so a publisher can make the miner
// hold any amount of memory; one on another machine is trusted only when the user says so.
bool ZmqEndpointIsLocal(const std::string& endpoint);

class HashBlockSubscriber {
 public:
  // The largest frame the socket takes in. libzmq drops the connection on a bigger one before
  // reading its body (and reconnects), so no frame beyond this size enters the process.
  static constexpr int64_t kMaxFrameBytes = 4096;
  static constexpr int64_t kWarningIntervalMs = 60000;
  static constexpr int64_t kReconnectMs = 1000;

  // `on_block` is called on the subscriber's thread for every "hashblock" notification, with
  // the block hash in internal byte order (that of StratumJob::prevhash).
  HashBlockSubscriber(std::string endpoint, const std::atomic<bool>& running,
                      std::function<void(const Hash32& block_hash)> on_block);
  ~HashBlockSubscriber();
  HashBlockSubscriber(const HashBlockSubscriber&) = delete;
  HashBlockSubscriber& operator=(const HashBlockSubscriber&) = delete;

  // Makes the socket and starts connecting (in the background). False with the reason.
  bool Open(std::string& error);
  // The body of the subscriber's thread: receives until `running` turns false, within about
  // a quarter second of that. Malformed messages are ignored, and a dropped connection is
  // reconnected, each with a warning at most once a minute.
  void Run();

  const std::string& endpoint() const { return endpoint_; }

 private:
  // Reads one event off the monitor socket; its ZMQ_EVENT_* number, 0 when none was there.
  int ReadEvent();

  const std::string endpoint_;
  const std::atomic<bool>& running_;
  const std::function<void(const Hash32&)> on_block_;
  void* context_ = nullptr;
  void* socket_ = nullptr;
  void* monitor_ = nullptr;  // PAIR end of libzmq's event monitor on socket_
};

// Turns hashblock notifications into template refreshes without letting a flood of them
// become a flood of node calls. A notification naming the tip the adopted work already builds
// on is old news; any other makes a refresh due: at once for the first of a burst, and then
// at most one per RefreshSpacing::kMinIntervalMs, everything that arrived meanwhile folded
// into it. Notify runs on the subscriber's thread, the rest on the driver's.
class NotifiedRefresh {
 public:

  // Records a notification naming `block_hash` (internal byte order). True when the driver
  // should be woken: it is news and no refresh was pending yet.
  bool Notify(const Hash32& block_hash);
  // The block the adopted work builds on (StratumJob::prevhash). A pending refresh for
  // exactly that block is no longer needed.
  void SetTip(const Hash32& tip);
  // True when a refresh is pending and the spacing lets one start at `now_ms`; it then stops
  // being pending and `now_ms` counts as the last one.
  bool TakeDue(int64_t now_ms);

 private:
  std::mutex mutex_;  // guards everything below
  Hash32 tip_{};
  bool have_tip_ = false;
  Hash32 newest_{};  // the newest notified block that is not the tip
  bool pending_ = false;
  RefreshSpacing spacing_;
};

}  // namespace kuv
