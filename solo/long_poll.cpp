#include "solo/long_poll.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "solo/refresh_spacing.h"

namespace kuv {

namespace {

// The running flag is cleared by a signal handler, which cannot notify; every wait is
// therefore short.
constexpr auto kFlagCheck = std::chrono::milliseconds(250);

// A node that answers a long poll at once with the id it was given would have the thread
// ask again and again; this much rest between such answers keeps that to a trickle.
constexpr int64_t kUnchangedRestMs = 1000;

std::string LongPollParams(const PeerText& longpollid) {
  return "[{\"rules\":[\"segwit\"],\"longpollid\":\"" + JsonEscape(longpollid.raw()) + "\"}]";
}

}  // namespace

LongPoll::LongPoll(NodeRpcClient rpc, const std::atomic<bool>& running,
                   std::function<void()> on_result)
    : rpc_(std::move(rpc)), running_(running), on_result_(std::move(on_result)) {}

void LongPoll::Follow(const PeerText& longpollid) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (longpollid == longpollid_) return;
  longpollid_ = longpollid;
  id_given_.notify_one();
}

bool LongPoll::Take(JsonValue& result) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!have_result_) return false;
  result = std::move(result_);
  have_result_ = false;
  return true;
}

void LongPoll::Pause(int64_t ms) {
  const int64_t end = SteadyMilliseconds() + ms;
  for (int64_t now = SteadyMilliseconds(); now < end && running_.load(); now = SteadyMilliseconds())
    std::this_thread::sleep_for(std::min(kFlagCheck, std::chrono::milliseconds(end - now)));
}

void LongPoll::Run() {
  bool warned = false;
  int64_t last_warning = 0;
  // A node that answers at once with a fresh id each time would otherwise have this thread
  // ask as fast as it can answer; its answers fold into the template the driver takes next.
  RefreshSpacing spacing;
  while (running_.load()) {
    Pause(spacing.Remaining(SteadyMilliseconds()));
    PeerText longpollid;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      id_given_.wait_for(lock, kFlagCheck, [this] { return !longpollid_.empty(); });
      longpollid = longpollid_;
    }
    if (longpollid.empty() || !running_.load()) continue;
    spacing.Take(SteadyMilliseconds());

    JsonValue result;
    try {
      result = rpc_.Call("getblocktemplate", LongPollParams(longpollid), &running_);
    } catch (const std::runtime_error& e) {
      if (!running_.load()) break;
      const int64_t now = SteadyMilliseconds();
      if (!warned || now - last_warning >= kWarningIntervalMs) {
        LogLine(Colour(kYellow), "warn",
                std::string("the long poll failed: ") + e.what() +
                    ". The 5-second poll carries on; trying it again every 5 s.");
        warned = true;
        last_warning = now;
      }
      Pause(kRetryMs);
      continue;
    }
    if (!running_.load()) break;

    const PeerText next = StringOrEmpty(result.Get("longpollid"));
    {
      std::lock_guard<std::mutex> guard(mutex_);
      result_ = std::move(result);
      have_result_ = true;
      longpollid_ = next;
    }
    on_result_();
    if (next == longpollid) Pause(kUnchangedRestMs);
  }
}

}  // namespace kuv
