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

#include "app/hashing_threads.h"
#include "app/options.h"
#include "app/reload.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/target.h"
#include "engine/randomx_engine.h"
#include "mining/job_intake.h"
#include "mining/shared_state.h"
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
  // A block superseded by another of ours at its height is no loss.
  const uint64_t blocks = shared.blocks.load();
  const uint64_t accepted = shared.accepted.load() + shared.superseded.load();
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

// The client for the node: the login the user named, else the cookie found in the default
// places (printed, since the user did not name it).
NodeRpcClient MakeNodeClient(const Options& options, const SharedState& shared) {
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
  return rpc;
}

// The main thread of solo mining: the first template, then either the --check answer or the
// loop that takes new templates (the poll, the long poll, hashblock notifications), hands
// work on a new tip to the workers, prints the status line and, at the end, the verdict on
// every solved block. It owns the node client, the context and every thread it starts.
class SoloDriver {
 public:
  // Finds the node's login (printing where a discovered cookie is) and makes the context.
  SoloDriver(const Options& options, RandomXEngine& engine, SharedState& shared,
             StatusRecord& status, Reloader* reloader)
      : options_(options),
        reloader_(reloader),
        engine_(engine),
        shared_(shared),
        status_(status),
        poll_interval_ms_(int64_t(options.poll_seconds) * 1000),
        rpc_(MakeNodeClient(options, shared)),
        context_(rpc_, options.user, AddressNetworkFor(options.network), "/kuv-miner/"),
        long_poll_(rpc_, shared.running, [this] { wakeup_.Notify(); }),
        submitter_(rpc_, shared, submitting_, [this] { wakeup_.Notify(); }) {}
  SoloDriver(const SoloDriver&) = delete;
  SoloDriver& operator=(const SoloDriver&) = delete;

  // The whole run; returns the exit status, 0 or 1.
  int Run();

 private:
  // The first template and the node line. False when it could not be had (logged).
  bool FirstTemplate();
  // Starts following the node's hashblock notifications, when asked to. False when the
  // endpoint cannot be subscribed to (logged).
  bool Subscribe();
  // The first work to the workers. False when the engine failed (it logged why).
  bool HandOutFirstWork();
  void StartThreads();
  // Runs until the running flag is cleared, --blocks is reached or the engine fails.
  void Loop();
  // The long-polled template and a due notification refresh; false when mining must stop.
  bool TakeNews(int64_t now);
  // After a refresh that gave `refreshed`: a warning when it failed, else HandOut. False
  // when mining must stop.
  bool Adopted(bool refreshed, const std::string& error);
  // After a successful refresh: new work to the workers when the tip moved. False when the
  // engine failed and mining must stop.
  bool HandOut();
  void LogStatusLine(int64_t now);
  bool BlockLimitReached() const;
  // Joins every thread; the submitter last, once no worker can hand it anything.
  void StopThreads();
  // The exit status, with the message that explains a 1.
  int Verdict() const;
  // The node's tip is the block below the one its template builds.
  void ReportNode();

  const Options& options_;
  Reloader* const reloader_;  // null without a configuration file
  RandomXEngine& engine_;
  SharedState& shared_;
  StatusRecord& status_;
  const int64_t poll_interval_ms_;
  NodeRpcClient rpc_;
  SoloContext context_;
  Wakeup wakeup_;
  NotifiedRefresh notified_;
  std::unique_ptr<HashBlockSubscriber> subscriber_;  // only with a ZeroMQ endpoint
  LongPoll long_poll_;
  // While a block of ours is on its way to the node, the tip change it causes is not acted
  // on: the block may be the last one --blocks asked for, and then no new work is due.
  std::atomic<int> submitting_{0};
  // Workers hand solved blocks to the submitter thread and go back to hashing; the network
  // is never touched on a worker or under the engine's lock.
  BlockSubmitter submitter_;

  std::vector<std::thread> workers_;
  std::thread submitter_thread_;
  std::thread long_poll_thread_;
  std::thread subscriber_thread_;

  int64_t next_poll_ = 0;
  int64_t next_status_ = 0;
  int64_t last_status_time_ = 0;
  uint64_t last_hash_count_ = 0;
};

int SoloDriver::Run() {
  if (!FirstTemplate()) return 1;
  if (options_.check) return CheckOnly(context_);
  if (!Subscribe() || !HandOutFirstWork()) return 1;
  StartThreads();
  Loop();
  StopThreads();
  return Verdict();
}

void SoloDriver::ReportNode() {
  status_.SetNode(NodeStatus{options_.rpc_host, options_.rpc_port, options_.network,
                             context_.current.job.height - 1});
}

bool SoloDriver::FirstTemplate() {
  std::string error;
  if (!context_.Refresh(error)) {
    Error(error);
    return false;
  }
  const int64_t height = context_.current.job.height;
  ReportNode();
  Info("node     height " + std::to_string(height - 1) + ", building " + std::to_string(height));
  return true;
}

bool SoloDriver::Subscribe() {
  notified_.SetTip(context_.current.job.prevhash);
  if (options_.zmq_endpoint.empty()) return true;
  subscriber_ = std::make_unique<HashBlockSubscriber>(options_.zmq_endpoint, shared_.running,
                                                      [this](const Hash32& block_hash) {
                                                        if (notified_.Notify(block_hash))
                                                          wakeup_.Notify();
                                                      });
  std::string error;
  if (!subscriber_->Open(error)) {
    Error("cannot subscribe to " + options_.zmq_endpoint + ": " + error);
    return false;
  }
  Info("zmq      hashblock notifications from " + options_.zmq_endpoint);
  return true;
}

bool SoloDriver::HandOutFirstWork() {
  shared_.difficulty.exchange(DifficultyFromBits(context_.current.job.nbits));
  submitter_.NoteTip(context_.current.job.height, context_.current.previous_block_hash);
  shared_.on_solution = MakeSoloSolutionCallback(context_, shared_, submitter_);
  context_.HoldCurrent();
  return PrepareJob(engine_, shared_, options_.threads, context_.current.job);
}

void SoloDriver::StartThreads() {
  submitter_thread_ = std::thread(&BlockSubmitter::Run, &submitter_);
  workers_ = StartHashingThreads(options_.threads, options_.cpu_priority, engine_, shared_);
  long_poll_.Follow(context_.current.longpollid);
  long_poll_thread_ = std::thread(&LongPoll::Run, &long_poll_);
  if (subscriber_) subscriber_thread_ = std::thread(&HashBlockSubscriber::Run, subscriber_.get());
}

void SoloDriver::Loop() {
  const int64_t start = SteadyMilliseconds();
  next_poll_ = start + poll_interval_ms_;
  next_status_ = start + kStatusIntervalMs;
  last_status_time_ = start;
  last_hash_count_ = 0;

  while (shared_.running.load()) {
    const int64_t now = SteadyMilliseconds();
    if (!TakeNews(now)) break;
    if (now >= next_poll_) {
      next_poll_ = now + poll_interval_ms_;
      std::string error;
      if (!Adopted(context_.Refresh(error), error)) break;
    }
    if (now >= next_status_) LogStatusLine(now);
    if (reloader_ != nullptr) reloader_->Take(now);
    if (BlockLimitReached()) {
      Info("reached --blocks " + std::to_string(options_.blocks) + "; stopping");
      break;
    }
    wakeup_.Wait(kSleepSliceMs);
  }
}

bool SoloDriver::TakeNews(int64_t now) {
  if (submitting_.load() != 0) return true;
  JsonValue long_polled;
  if (long_poll_.Take(long_polled)) {
    std::string error;
    if (!Adopted(context_.RefreshFrom(long_polled, error), error)) return false;
  }
  // A notification asks for the poll now, at most twice a second however many come; the
  // next poll then follows 5 s later.
  if (notified_.TakeDue(now)) next_poll_ = now;
  return true;
}

bool SoloDriver::Adopted(bool refreshed, const std::string& error) {
  if (!refreshed) {
    Warn("the node did not answer: " + error);
    return true;
  }
  return HandOut();
}

bool SoloDriver::HandOut() {
  ReportNode();
  submitter_.NoteTip(context_.current.job.height, context_.current.previous_block_hash);
  long_poll_.Follow(context_.current.longpollid);
  notified_.SetTip(context_.current.job.prevhash);
  if (!context_.tip_changed || BlockLimitReached()) return true;
  // Only work the workers get can become a block, so only that is held.
  context_.HoldCurrent();
  if (!PrepareJob(engine_, shared_, options_.threads, context_.current.job)) return false;
  shared_.difficulty.exchange(DifficultyFromBits(context_.current.job.nbits));
  return true;
}

void SoloDriver::LogStatusLine(int64_t now) {
  const uint64_t hashes = shared_.TotalHashes();
  const double seconds = double(now - last_status_time_) / 1000.0;
  const double rate = seconds > 0 ? double(hashes - last_hash_count_) / seconds : 0;
  next_status_ = now + kStatusIntervalMs;
  LogStatus(shared_, context_, rate);
  last_hash_count_ = hashes;
  last_status_time_ = now;
}

bool SoloDriver::BlockLimitReached() const {
  return options_.blocks > 0 && shared_.accepted.load() >= uint64_t(options_.blocks);
}

void SoloDriver::StopThreads() {
  shared_.running.exchange(false);
  for (auto& worker : workers_) worker.join();
  long_poll_thread_.join();
  if (subscriber_thread_.joinable()) subscriber_thread_.join();
  // After the workers: nothing more can be handed over.
  submitter_.Stop();
  submitter_thread_.join();
}

int SoloDriver::Verdict() const {
  const uint64_t accepted = shared_.accepted.load();
  if (options_.blocks > 0 && accepted < uint64_t(options_.blocks)) {
    Error("stopped with " + std::to_string(accepted) + " accepted block(s), asked for " +
          std::to_string(options_.blocks));
    return 1;
  }
  if (const uint64_t unconfirmed = submitter_.unconfirmed(); unconfirmed > 0) {
    Error(std::to_string(unconfirmed) +
          " solved block(s) were on their way when the miner stopped, and the node had not "
          "answered. Send the block line of each kept file again (kuv-cli submitblock) to be "
          "sure.");
    if (shared_.lost.load() == 0) return 1;
  }
  if (const uint64_t lost = shared_.lost.load(); lost > 0) {
    Error(std::to_string(lost) +
          " solved block(s) were never sent to the node. Each one is a block this machine "
          "earned and did not get.");
    return 1;
  }
  return 0;
}

}  // namespace

int RunSolo(const Options& options, RandomXEngine& engine, SharedState& shared, int cores,
            StatusRecord& status, Reloader* reloader) {
  Info("solo     no pool; building blocks against " + options.rpc_host + ":" +
       std::to_string(options.rpc_port));
  Info("address  " + options.user);
  Info("network  " + options.network);
  Info(ThreadsLine(options.threads, cores, options.cpu_priority));
  Info("randomx  " + engine.ModeText());
  SoloDriver driver(options, engine, shared, status, reloader);
  return driver.Run();
}

}  // namespace kuv
