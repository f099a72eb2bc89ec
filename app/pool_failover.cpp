/*
 * Decides when to leave a failing pool, routes solved shares by the source of their job, and tries
 * candidate pools on a background thread. Start launches Round, which leaves the first authorized
 * client in the result and then raises the done flag; Collect joins the thread before taking that
 * result. The join is what lets the result go without a lock, while the router's state is shared
 * under its mutex.
 */
#include "app/pool_failover.h"

#include <string>
#include <utility>

#include "base/clock.h"
#include "base/numbers.h"

namespace kuv {

int64_t ProbeIntervalFromText(const char* text) { return PositiveIntegerOr(text, 60); }

bool PoolRotation::RecordFailure() {
  ++failures_;
  return pool_count_ > 1 && failures_ >= kFailuresBeforeSwitch;
}

void PoolRotation::MoveTo(size_t index) {
  current_ = index;
  failures_ = 0;
}

std::vector<size_t> PoolRotation::ProbeOrder() const {
  std::vector<size_t> order;
  // With pool 2 in use this gives 0, 1; on the primary it gives an empty list.
  for (size_t index = 0; index < current_; ++index) order.push_back(index);
  return order;
}

void ShareRouter::Route(const StratumJob& job, uint32_t nonce) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (client_ != nullptr && job.source == source_) {
    // Queued while the lock is held, so once SetTarget returns no worker is still using the
    // previous client.
    client_->QueueSubmit(job, nonce);
  } else {
    ++dropped_;
  }
}

void ShareRouter::SetTarget(StratumClient* client, uint64_t source) {
  std::lock_guard<std::mutex> guard(mutex_);
  client_ = client;
  source_ = source;
}

uint64_t ShareRouter::TakeDropped() {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::exchange(dropped_, 0);
}

PoolProbe::~PoolProbe() {
  Cancel();
  if (thread_.joinable()) thread_.join();
}

void PoolProbe::Start(std::vector<size_t> candidates, ClientFactory make_client,
                      int64_t attempt_limit_ms, const std::atomic<bool>& running) {
  // Assigning over a joinable std::thread would terminate the process. The join also means the old
  // round can no longer touch the result and flags reset below.
  if (thread_.joinable()) thread_.join();
  result_ = Result{};
  done_.store(false);
  cancel_.store(false);
  thread_ = std::thread(&PoolProbe::Round, this, std::move(candidates), std::move(make_client),
                        attempt_limit_ms, std::cref(running));
}

PoolProbe::Result PoolProbe::Collect() {
  if (thread_.joinable()) thread_.join();
  done_.store(false);
  return std::exchange(result_, Result{});
}

void PoolProbe::Round(std::vector<size_t> candidates, ClientFactory make_client,
                      int64_t attempt_limit_ms, const std::atomic<bool>& running) {
  auto keep_going = [&] { return running.load() && !cancel_.load(); };
  for (size_t index : candidates) {
    if (!keep_going()) break;
    // Declared before the client, whose callbacks write into them, so they outlive it.
    std::optional<StratumJob> job;
    std::optional<double> difficulty;
    std::unique_ptr<StratumClient> client = make_client(index);
    if (!client) continue;
    // A probe says nothing: a pool that is still down is no news.
    StratumCallbacks callbacks;
    callbacks.on_job = [&job](const StratumJob& new_job) { job = new_job; };
    callbacks.on_difficulty = [&difficulty](double value) { difficulty = value; };
    // Connecting and the TLS handshake would otherwise hold up Ctrl-C for their time-outs.
    callbacks.stop_requested = [&keep_going] { return !keep_going(); };
    client->SetCallbacks(std::move(callbacks));

    std::string error;
    if (!client->Connect(error)) continue;
    // The limit is counted from here, after Connect has returned, so connecting time is not part
    // of it.
    const int64_t give_up_ms = SteadyMilliseconds() + attempt_limit_ms;
    while (keep_going() && client->IsConnected() && !client->IsAuthorized() &&
           SteadyMilliseconds() < give_up_ms) {
      client->Poll();
    }
    if (!keep_going() || !client->IsAuthorized()) continue;  // the client closes as it goes

    // The callbacks refer to locals of this iteration, so they are detached before the client
    // outlives them.
    client->SetCallbacks({});
    result_.client = std::move(client);
    result_.index = index;
    result_.job = std::move(job);
    result_.difficulty = difficulty;
    break;
  }
  // Raised last, and also when no candidate authorized, so Done means that Collect's join will be
  // short.
  done_.store(true);
}

}  // namespace kuv
