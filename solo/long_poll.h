// Long polling: one getblocktemplate that passes the newest template's "longpollid" back to
// the node, which holds the request until its template changes. It runs on a thread of its
// own with a connection of its own; the driver hands it the id and takes the templates.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/json.h"
#include "solo/node_rpc.h"

namespace kuv {

class LongPoll {
 public:
  // `on_result` is called on the long-poll thread each time a template is waiting to be taken.
  LongPoll(NodeRpcClient rpc, const std::atomic<bool>& running, std::function<void()> on_result);
  LongPoll(const LongPoll&) = delete;
  LongPoll& operator=(const LongPoll&) = delete;

  // The "longpollid" of the newest template the driver adopted; empty stops the long polls
  // until an id comes again.
  void Follow(const PeerText& longpollid);
  // The newest template a long poll returned, once. False when none is waiting.
  bool Take(JsonValue& result);

  // The body of the long-poll thread: polls until `running` turns false, within about a
  // quarter second of that. A poll starts at most once per RefreshSpacing::kMinIntervalMs,
  // however fast the node answers. A failed poll is retried after 5 s, with a warning at
  // most once a minute.
  void Run();

  static constexpr int64_t kRetryMs = 5000;
  static constexpr int64_t kWarningIntervalMs = 60000;

 private:
  // Sleeps `ms`, or less once `running` turns false.
  void Pause(int64_t ms);

  const NodeRpcClient rpc_;
  const std::atomic<bool>& running_;
  const std::function<void()> on_result_;
  std::mutex mutex_;  // guards the three below
  std::condition_variable id_given_;
  PeerText longpollid_;
  bool have_result_ = false;
  JsonValue result_;
};

}  // namespace kuv
