#include "app/solo_driver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/target.h"
#include "engine/randomx_engine.h"
#include "mining/job_intake.h"
#include "mining/shared_state.h"
#include "mining/worker.h"
#include "solo/address.h"
#include "solo/block_submit.h"
#include "solo/block_template.h"
#include "solo/hashblock_subscriber.h"
#include "solo/long_poll.h"
#include "solo/node_rpc.h"
#include "status/status_report.h"

namespace kuv {

namespace {

constexpr int64_t kStatusIntervalMs = 30000;
constexpr int64_t kSleepSliceMs = 200;

void Info(const std::string& message) { LogLine(Colour(kCyan), "miner", message); }
void Error(const std::string& message) { LogLine(Colour(kRed), "error", message); }
void Warn(const std::string& message) { LogLine(Colour(kYellow), "warn", message); }

// The cookie to use when the user named neither a login nor a cookie: the first default
// place that can be read, else the first one (so the first request explains where it
// looked), else none.
std::string DiscoverCookie(const std::string& network) {
  const std::vector<std::string> candidates = CookieCandidates(network);
  for (const auto& candidate : candidates)
    if (std::ifstream(candidate, std::ios::binary).is_open()) return candidate;
  return candidates.empty() ? std::string() : candidates.front();
}

int CheckOnly(SoloContext& context) {
  Info("check    building block " + std::to_string(context.current.job.height) + " with " +
       std::to_string(context.current.transactions.size()) + " transaction(s) from the mempool");
  std::string verdict;
  try {
    verdict = context.CheckProposal();
  } catch (const std::runtime_error& e) {
    Error(std::string("the check could not be made: ") + e.what());
    return 1;
  }
  if (!verdict.empty()) {
    Error("the node refused the block: " + verdict);
    return 1;
  }
  LogLine(Colour(kGreen), "accept",
          "the node accepts this block. Everything except the proof of work is correct: the "
          "coinbase, the treasury output, the witness commitment, the merkle root and the "
          "transactions.");
  Info("nothing was mined and nothing was submitted.");
  return 0;
}

// Lets the long-poll and notification threads cut the main loop's sleep short.
class Wakeup {
 public:
  void Notify() {
    std::lock_guard<std::mutex> guard(mutex_);
    woken_ = true;
    woken_cv_.notify_one();
  }
  // Sleeps up to `ms` (the signal handler cannot notify, so the sleep stays short).
  void Wait(int64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    woken_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_cv_;
  bool woken_ = false;
};

void LogStatus(SharedState& shared, const SoloContext& context, double rate) {
  char line[320];
  std::snprintf(line, sizeof line, "%.0f H/s  height %ld  blocks found %llu  accepted %llu", rate,
                long(context.current.job.height),
                static_cast<unsigned long long>(shared.blocks.load()),
                static_cast<unsigned long long>(shared.accepted.load()));
  Info(line);
  const uint64_t blocks = shared.blocks.load();
  const uint64_t accepted = shared.accepted.load();
  if (blocks > accepted) {
    std::snprintf(line, sizeof line,
                  "%llu block(s) found have NOT been accepted: %llu not sent, %llu refused by the "
                  "node. That is real money; do not leave it running.",
                  static_cast<unsigned long long>(blocks - accepted),
                  static_cast<unsigned long long>(shared.lost.load()),
                  static_cast<unsigned long long>(shared.rejected.load()));
    Warn(line);
  }
}

}  // namespace

int RunSolo(const Options& options, RandomXEngine& engine, SharedState& shared, int cores,
            StatusRecord& status) {
  Info("solo     no pool; building blocks against " + options.rpc_host + ":" +
       std::to_string(options.rpc_port));
  Info("address  " + options.user);
  Info("network  " + options.network);
  Info("threads  " + std::to_string(options.threads) + " of " + std::to_string(cores) + " cores");
  Info("randomx  " + engine.ModeText());

  std::string cookie = options.rpc_cookie;
  if (options.rpc_user.empty() && options.rpc_cookie.empty()) {
    cookie = DiscoverCookie(options.network);
    if (!cookie.empty()) Info("auth     cookie   " + cookie);
  }

  NodeRpcClient rpc;
  rpc.host = options.rpc_host;
  rpc.port = options.rpc_port;
  rpc.credentials = RpcCredentials{options.rpc_user, options.rpc_password, cookie, options.network};
  // Ctrl-C does not wait for a slow node; the submitter brings a patience of its own.
  rpc.default_patience = &shared.running;

  SoloContext context(rpc, options.user, AddressNetworkFor(options.network), "/kuv-miner/");

  std::string error;
  if (!context.Refresh(error)) {
    Error(error);
    return 1;
  }
  const int64_t height = context.current.job.height;
  // The node's tip is the block below the one its template builds.
  auto report_node = [&] {
    status.SetNode(NodeStatus{options.rpc_host, options.rpc_port, options.network,
                              context.current.job.height - 1});
  };
  report_node();
  Info("node     height " + std::to_string(height - 1) + ", building " + std::to_string(height));

  if (options.check) return CheckOnly(context);

  Wakeup wakeup;
  std::unique_ptr<HashBlockSubscriber> subscriber;
  NotifiedRefresh notified;
  notified.SetTip(context.current.job.prevhash);
  if (!options.zmq_endpoint.empty()) {
    subscriber = std::make_unique<HashBlockSubscriber>(options.zmq_endpoint, shared.running,
                                                       [&](const Hash32& block_hash) {
                                                         if (notified.Notify(block_hash))
                                                           wakeup.Notify();
                                                       });
    if (!subscriber->Open(error)) {
      Error("cannot subscribe to " + options.zmq_endpoint + ": " + error);
      return 1;
    }
    Info("zmq      hashblock notifications from " + options.zmq_endpoint);
  }
  LongPoll long_poll(rpc, shared.running, [&] { wakeup.Notify(); });

  // While a block of ours is on its way to the node, the tip change it causes is not acted
  // on: the block may be the last one --blocks asked for, and then no new work is due.
  std::atomic<int> submitting{0};
  shared.difficulty.exchange(DifficultyFromBits(context.current.job.nbits));
  // Workers hand solved blocks to the submitter thread and go back to hashing; the network
  // is never touched on a worker or under the engine's lock.
  BlockSubmitter submitter(rpc, shared, submitting, [&wakeup] { wakeup.Notify(); });
  submitter.NoteTip(context.current.job.height, context.current.previous_block_hash);
  shared.on_solution = MakeSoloSolutionCallback(context, shared, submitter);
  context.HoldCurrent();
  if (!PrepareJob(engine, shared, options.threads, context.current.job)) return 1;

  std::thread submitter_thread(&BlockSubmitter::Run, &submitter);
  std::vector<std::thread> workers;
  for (int index = 0; index < options.threads; ++index)
    workers.emplace_back(WorkerMain, index, std::ref(engine), std::ref(shared));
  long_poll.Follow(context.current.longpollid);
  std::thread long_poll_thread(&LongPoll::Run, &long_poll);
  std::thread subscriber_thread;
  if (subscriber) subscriber_thread = std::thread(&HashBlockSubscriber::Run, subscriber.get());

  const auto block_limit_reached = [&] {
    return options.blocks > 0 && shared.accepted.load() >= uint64_t(options.blocks);
  };
  // After a successful refresh: new work to the workers when the tip moved. False when the
  // engine failed and mining must stop.
  const auto hand_out = [&] {
    report_node();
    submitter.NoteTip(context.current.job.height, context.current.previous_block_hash);
    long_poll.Follow(context.current.longpollid);
    notified.SetTip(context.current.job.prevhash);
    if (!context.tip_changed || block_limit_reached()) return true;
    // Only work the workers get can become a block, so only that is held.
    context.HoldCurrent();
    if (!PrepareJob(engine, shared, options.threads, context.current.job)) return false;
    shared.difficulty.exchange(DifficultyFromBits(context.current.job.nbits));
    return true;
  };

  const int64_t poll_interval_ms = int64_t(options.poll_seconds) * 1000;
  int64_t now = SteadyMilliseconds();
  int64_t next_poll = now + poll_interval_ms;
  int64_t next_status = now + kStatusIntervalMs;
  int64_t last_status_time = now;
  uint64_t last_hash_count = 0;

  while (shared.running.load()) {
    now = SteadyMilliseconds();
    JsonValue long_polled;
    if (submitting.load() == 0) {
      if (long_poll.Take(long_polled)) {
        if (!context.RefreshFrom(long_polled, error)) {
          Warn("the node did not answer: " + error);
        } else if (!hand_out()) {
          break;
        }
      }
      // A notification asks for the poll now, at most twice a second however many come; the
      // next poll then follows 5 s later.
      if (notified.TakeDue(now)) next_poll = now;
    }
    if (now >= next_poll) {
      next_poll = now + poll_interval_ms;
      if (!context.Refresh(error)) {
        Warn("the node did not answer: " + error);
      } else if (!hand_out()) {
        break;
      }
    }

    if (now >= next_status) {
      const uint64_t hashes = shared.TotalHashes();
      const double seconds = double(now - last_status_time) / 1000.0;
      const double rate = seconds > 0 ? double(hashes - last_hash_count) / seconds : 0;
      next_status = now + kStatusIntervalMs;
      LogStatus(shared, context, rate);
      last_hash_count = hashes;
      last_status_time = now;
    }

    if (block_limit_reached()) {
      Info("reached --blocks " + std::to_string(options.blocks) + "; stopping");
      break;
    }

    wakeup.Wait(kSleepSliceMs);
  }

  shared.running.exchange(false);
  for (auto& worker : workers) worker.join();
  long_poll_thread.join();
  if (subscriber_thread.joinable()) subscriber_thread.join();
  // After the workers: nothing more can be handed over.
  submitter.Stop();
  submitter_thread.join();

  const uint64_t accepted = shared.accepted.load();
  if (options.blocks > 0 && accepted < uint64_t(options.blocks)) {
    Error("stopped with " + std::to_string(accepted) + " accepted block(s), asked for " +
          std::to_string(options.blocks));
    return 1;
  }
  if (const uint64_t unconfirmed = submitter.unconfirmed(); unconfirmed > 0) {
    Error(std::to_string(unconfirmed) +
          " solved block(s) were on their way when the miner stopped, and the node had not "
          "answered. Send the block line of each kept file again (kuv-cli submitblock) to be "
          "sure.");
    if (shared.lost.load() == 0) return 1;
  }
  if (const uint64_t lost = shared.lost.load(); lost > 0) {
    Error(std::to_string(lost) +
          " solved block(s) were never sent to the node. Each one is a block this machine "
          "earned and did not get.");
    return 1;
  }
  return 0;
}

}  // namespace kuv
