#include "app/pool_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/hashing_threads.h"
#include "app/options.h"
#include "app/pool_failover.h"
#include "app/pool_pacing.h"
#include "app/reload.h"
#include "base/clock.h"
#include "base/log.h"
#include "engine/randomx_engine.h"
#include "mining/job_intake.h"
#include "mining/shared_state.h"
#include "pool/stratum_client.h"
#include "status/status_report.h"

namespace kuv {
namespace {

constexpr int64_t kWaitSliceMs = 200;
constexpr int64_t kStatsIntervalMs = 30000;

void Info(const std::string& text) { LogLine(Colour(kCyan), "miner", text); }
void Warn(const std::string& text) { LogLine(Colour(kYellow), "warn", text); }

std::string HostPort(const PoolAddress& pool) {
  return pool.host + ":" + std::to_string(pool.port);
}

// Sleeps until `until_ms` in short slices so that Ctrl-C ends the wait promptly. A reload
// that is due ends the wait too, so that a new pool list is tried at once.
void WaitUntil(const SharedState& shared, const Reloader* reloader, int64_t until_ms) {
  while (shared.running.load() && (reloader == nullptr || !reloader->Due(SteadyMilliseconds()))) {
    const int64_t left_ms = until_ms - SteadyMilliseconds();
    if (left_ms <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left_ms, kWaitSliceMs)));
  }
}

std::string Seconds(int64_t delay_ms) { return std::to_string(delay_ms / 1000) + "s"; }

// The line for the `streak`-th short session in a row, before a wait of `wait_ms`; the last
// one ended by the pool (`pool_closed`) or by the miner (a line it could not take).
std::string ShortSessionText(int streak, int64_t wait_ms, bool pool_closed) {
  std::string text = pool_closed ? "the pool closed the connection right after authorizing"
                                 : "the session ended right after authorizing";
  if (streak > 1) text += ", " + std::to_string(streak) + " times in a row";
  return text + "; waiting " + std::to_string(wait_ms / 1000) + " s";
}

struct Statistics {
  int64_t previous_ms = 0;
  uint64_t previous_hashes = 0;
  int64_t next_ms = 0;
};

void LogStatistics(const SharedState& shared, Statistics& stats, int64_t now_ms) {
  const uint64_t hashes = shared.TotalHashes();
  const double elapsed = double(now_ms - stats.previous_ms) / 1000.0;
  const double rate = elapsed > 0 ? double(hashes - stats.previous_hashes) / elapsed : 0;
  char line[256];
  std::snprintf(line, sizeof line, "%s   accepted %lu  rejected %lu  blocks %lu  total %lu hashes",
                FormatHashrate(rate).c_str(), static_cast<unsigned long>(shared.accepted.load()),
                static_cast<unsigned long>(shared.rejected.load()),
                static_cast<unsigned long>(shared.blocks.load()),
                static_cast<unsigned long>(hashes));
  LogLine(Colour(kGrey), "stats", line);
  stats.previous_ms = now_ms;
  stats.previous_hashes = hashes;
  stats.next_ms = now_ms + kStatsIntervalMs;
}

// The summary lines of the pool list: the primary, then the backups. A TLS pool says so.
void LogPools(const std::vector<PoolAddress>& pools) {
  const auto summary = [](const PoolAddress& pool) {
    return HostPort(pool) + (pool.tls ? " (TLS)" : "");
  };
  Info("pool     " + summary(pools[0]));
  for (size_t i = 1; i < pools.size(); ++i) Info("backup   " + summary(pools[i]));
}

// The one place pool connections are made, for the main connection and the probes alike.
std::unique_ptr<StratumClient> MakeClient(const Options& options, const PoolAddress& pool) {
  StratumSettings settings;
  settings.host = pool.host;
  settings.port = pool.port;
  settings.user = options.user;
  settings.password = options.pass;
  settings.tls = TlsSettings{pool.tls, pool.tls_fingerprints};
  settings.suspend_grace_seconds = options.suspend_grace_seconds;
  settings.silence_limit_seconds = options.silence_limit_seconds;
  return std::make_unique<StratumClient>(std::move(settings));
}

// The network side of pool mining, on the main thread: one connection at a time, the
// back-off, the move to the next pool after repeated failures and back to an earlier one
// when a probe finds it up again.
class PoolDriver {
 public:
  PoolDriver(const Options& options, RandomXEngine& engine, SharedState& shared,
             StatusRecord& status, Reloader* reloader)
      : options_(options),
        reloader_(reloader),
        engine_(engine),
        shared_(shared),
        status_(status),
        rotation_(options.pools.size()),
        probe_interval_ms_(options.probe_interval_seconds * 1000) {
    shared_.on_solution = [this](const StratumJob& job, const Bytes&, uint32_t nonce, bool,
                                 const uint8_t*) {
      router_.Route(job, nonce);
      return true;
    };
    // For measuring share latency: every share's hand-over and send time, one line each.
    if (!options_.share_trace_path.empty())
      share_trace_ = std::fopen(options_.share_trace_path.c_str(), "a");
    client_ = MakeClient(options_, options_.pools[0]);
    Attach(*client_);
  }
  ~PoolDriver() {
    if (share_trace_ != nullptr) std::fclose(share_trace_);
  }
  PoolDriver(const PoolDriver&) = delete;
  PoolDriver& operator=(const PoolDriver&) = delete;

  // Runs until the running flag is cleared; the workers must be joined before Finish.
  void Loop();
  // After the workers are joined: stops the probe and closes the connection.
  void Finish();

 private:
  const PoolAddress& Pool(size_t index) const { return options_.pools[index]; }
  void Attach(StratumClient& client);
  // A connection of client_ has been made: its jobs get a tag of their own, and only shares
  // of jobs with that tag reach it. Extranonce1 and job ids belong to one connection, so a
  // reconnection of the same client is a new session too.
  void BeginSession();
  // The session of client_ ended, or is being left: its job is withdrawn from the workers
  // at once, and the shares still queued for it are sent if it is live, reported as
  // dropped otherwise. Does nothing when no session is open.
  void EndSession();
  // Reports the shares the router turned away since the last report, plus `more`.
  void ReportDropped(uint64_t more);
  // Counts the submits client_ gave up waiting an answer for; one warning the first time in
  // a session, the session's count when it ends (`ended`).
  void CountUnanswered(bool ended);
  // Makes `fresh` the connection to mine on; the old pool's session ends and it is closed.
  void Adopt(std::unique_ptr<StratumClient> fresh, size_t index);
  void SwitchAfterFailures();
  void CollectProbe();
  void MaybeStartProbe(int64_t now_ms);
  void ReportStatus();
  // Takes the pools and login of a reload. The connection in use stays when its pool is
  // still listed and the login is the same; otherwise the miner moves to the new primary.
  void ApplyReload(const Options& fresh);
  // While the pool keeps closing right after authorizing, its handshakes and closes are
  // not logged one by one: a summary line stands for them.
  bool Quiet() const { return pacing_.short_streak() > 0; }
  // The connection in use has been up long enough to be a real session: the back-off
  // starts again from the first wait.
  void NoteRealSession(int64_t now_ms);
  // The connection that was serviced has ended: judged for the back-off.
  void JudgeEndedConnection();
  // A failed attempt or a short session: the move to the next pool after too many, a wait
  // before the next attempt otherwise, logged with `what_happened`.
  void CountFailure(SessionEnd end, const std::string& what_happened);
  // What the loop does after a reconnection attempt.
  enum class Step { kPoll, kAgain, kStop };
  // The connection is down: judges how it ended, waits out the back-off (in slices, kAgain
  // after each) or connects again. kPoll when a fresh connection is ready to be serviced.
  Step Reconnect();

  Options options_;           // the pools and the login change on a reload
  Reloader* const reloader_;  // null without a configuration file
  RandomXEngine& engine_;
  SharedState& shared_;
  StatusRecord& status_;
  uint64_t connections_ = 0;  // pool connections made since start, probes switched to included
  PoolRotation rotation_;
  ShareRouter router_;
  AttemptSpacing spacing_;  // the probe's thread uses it too: declared before probe_
  PoolProbe probe_;
  const int64_t probe_interval_ms_;
  int64_t next_probe_ms_ = 0;  // 0: not scheduled

  std::unique_ptr<StratumClient> client_;
  uint64_t source_ = 0;  // tag of the jobs of the current session
  bool session_open_ = false;
  bool session_has_job_ = false;  // a job of the current session is being hashed
  std::string ended_pool_;        // the pool whose session ended last: shares still found
                                  // for it are reported against it
  ReconnectPacing pacing_;
  int64_t retry_at_ms_ = 0;  // no attempt on the current pool before this steady time
  // The connection being serviced: whether one was made and is still to be judged when it
  // ends, and the refusal count when it was made.
  bool had_connection_ = false;
  int refusals_at_connect_ = 0;
  uint64_t session_unanswered_ = 0;   // submits of this session given up on so far
  std::FILE* share_trace_ = nullptr;  // options_.share_trace_path, when set
};

void PoolDriver::Attach(StratumClient& client) {
  StratumCallbacks callbacks;
  callbacks.on_info = [this](const std::string& text) {
    if (!Quiet()) Info(text);
  };
  callbacks.stop_requested = [this] { return !shared_.running.load(); };
  callbacks.on_error = [this](const std::string& text) {
    if (!Quiet()) LogLine(Colour(kRed), "error", text);
  };
  callbacks.on_authorized = [this] { pacing_.Authorized(); };
  callbacks.on_difficulty = [this](double difficulty) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", difficulty);
    shared_.SetPoolDifficulty(difficulty);
    if (!Quiet()) Info(std::string("difficulty set to ") + text);
  };
  callbacks.on_share_result = [this](bool accepted, const std::string& reason) {
    if (accepted) {
      const uint64_t total = shared_.accepted.fetch_add(1) + 1;
      LogLine(Colour(kGreen), "accept", "share accepted (" + std::to_string(total) + " total)");
    } else {
      shared_.rejected.fetch_add(1);
      Warn("share rejected: " + reason);
    }
  };
  if (share_trace_ != nullptr) {
    callbacks.on_share_sent = [this](const QueuedSubmit& share, int64_t sent_ns) {
      std::fprintf(share_trace_, "%lld %lld %s %s\n", static_cast<long long>(share.queued_ns),
                   static_cast<long long>(sent_ns), share.job_id.Escaped().c_str(),
                   share.nonce_hex.c_str());
      std::fflush(share_trace_);
    };
  }
  callbacks.on_job = [this](const StratumJob& job) {
    StratumJob tagged = job;
    tagged.source = source_;
    if (!PrepareJob(engine_, shared_, options_.threads, tagged)) {
      shared_.running.exchange(false);
      return;
    }
    session_has_job_ = true;
  };
  client.SetCallbacks(std::move(callbacks));
}

void PoolDriver::BeginSession() {
  router_.SetTarget(client_.get(), ++source_);
  session_open_ = true;
  session_has_job_ = false;
}

void PoolDriver::EndSession() {
  if (!session_open_) return;
  session_open_ = false;
  session_has_job_ = false;
  ended_pool_ = HostPort(Pool(rotation_.current()));
  // The job and the difficulty go with the session: the workers stop on an empty job, and
  // the next session starts from difficulty 1 until its pool says otherwise.
  shared_.difficulty.exchange(1.0);
  shared_.Publish(StratumJob{});
  // From here on a share a worker still finishes for that job is turned away and counted.
  router_.SetTarget(nullptr, 0);
  // Sends nothing unless the session is live and authorized (a pool being left for a
  // better one); whatever is still queued then can only be dropped.
  client_->FlushSubmits();
  ReportDropped(client_->DropSubmits());
  // The answers to what was sent can only come on this connection.
  client_->Close();
  CountUnanswered(true);
  ReportStatus();
}

void PoolDriver::ReportDropped(uint64_t more) {
  const uint64_t dropped = router_.TakeDropped() + more;
  if (dropped > 0) {
    shared_.dropped.fetch_add(dropped);
    Warn("dropped " + std::to_string(dropped) + " share(s) found for " + ended_pool_);
  }
}

void PoolDriver::CountUnanswered(bool ended) {
  const uint64_t forgotten = client_->TakeUnanswered();
  shared_.unanswered.fetch_add(forgotten);
  if (ended) {
    const uint64_t total = std::exchange(session_unanswered_, 0) + forgotten;
    if (total > 0) {
      Warn(std::to_string(total) + " share(s) sent to " + ended_pool_ + " got no answer");
    }
    return;
  }
  if (forgotten > 0 && session_unanswered_ == 0) {
    Warn("the pool leaves shares unanswered; a share waiting over " +
         std::to_string(StratumClient::kAnswerWaitSeconds) + " s, or beyond " +
         std::to_string(StratumClient::kMaxPendingSubmits) + " waiting, counts as unanswered");
  }
  session_unanswered_ += forgotten;
}

void PoolDriver::ReportStatus() {
  const size_t index = rotation_.current();
  const PoolAddress& pool = Pool(index);
  const bool connected = client_->IsConnected();
  const char* state = session_has_job_                       ? kPoolMining
                      : connected && client_->IsAuthorized() ? kPoolWaitingForJob
                                                             : kPoolWaitingForPool;
  status_.SetPool(PoolStatus{pool.host, pool.port, pool.tls, int(index), int(options_.pools.size()),
                             connected, client_->IsAuthorized(), connections_, state});
}

void PoolDriver::Adopt(std::unique_ptr<StratumClient> fresh, size_t index) {
  EndSession();
  client_->Close();
  client_ = std::move(fresh);
  Attach(*client_);

  rotation_.MoveTo(index);
  pacing_.NewPool();
  retry_at_ms_ = 0;
  had_connection_ = false;
  refusals_at_connect_ = 0;
  next_probe_ms_ = 0;
  ReportStatus();
}

void PoolDriver::SwitchAfterFailures() {
  const size_t from = rotation_.current();
  const size_t to = rotation_.next();
  Warn("pool " + HostPort(Pool(from)) + " failed " + std::to_string(kFailuresBeforeSwitch) +
       " times in a row; switching to " + HostPort(Pool(to)));
  Adopt(MakeClient(options_, Pool(to)), to);
}

void PoolDriver::CollectProbe() {
  if (!probe_.Done()) return;
  PoolProbe::Result found = probe_.Collect();
  // The driver may have moved on meanwhile; only a pool better than the current one counts.
  if (!found.client || found.index >= rotation_.current() || !shared_.running.load()) return;

  Info("pool " + HostPort(Pool(found.index)) + " is back; switching to it");
  Adopt(std::move(found.client), found.index);
  BeginSession();
  ++connections_;
  had_connection_ = true;
  refusals_at_connect_ = client_->AuthorizeRefusals();
  // Authorized, but not yet a real session: a pool that closes right after is a failure.
  pacing_.Connected(SteadyMilliseconds(), shared_.accepted.load());
  pacing_.Authorized();
  if (rotation_.current() > 0) next_probe_ms_ = SteadyMilliseconds() + probe_interval_ms_;
  // What the pool sent during the handshake, as if it arrived now.
  if (found.difficulty) client_->callbacks().on_difficulty(*found.difficulty);
  if (found.job) client_->callbacks().on_job(*found.job);
  ReportStatus();
}

void PoolDriver::MaybeStartProbe(int64_t now_ms) {
  if (rotation_.current() == 0 || !client_->IsAuthorized() || probe_.Active()) return;
  if (next_probe_ms_ == 0) next_probe_ms_ = now_ms + probe_interval_ms_;
  if (now_ms < next_probe_ms_) return;
  next_probe_ms_ = now_ms + probe_interval_ms_;
  // A pool tried less than a second ago is left out of this round.
  const auto make_client = [this](size_t index) -> std::unique_ptr<StratumClient> {
    if (spacing_.Claim(HostPort(Pool(index)), SteadyMilliseconds()) > 0) return nullptr;
    return MakeClient(options_, Pool(index));
  };
  probe_.Start(rotation_.ProbeOrder(), make_client, probe_interval_ms_, shared_.running);
}

void PoolDriver::ApplyReload(const Options& fresh) {
  const bool same_login = fresh.user == options_.user && fresh.pass == options_.pass;
  if (same_login && SamePools(fresh.pools, options_.pools)) return;
  std::optional<size_t> keep;
  for (size_t i = 0; same_login && i < fresh.pools.size() && !keep; ++i) {
    if (SamePool(fresh.pools[i], Pool(rotation_.current()))) keep = i;
  }
  // A probe round works through the old list; the new list gets rounds of its own.
  probe_.Cancel();
  probe_.Collect();
  if (!keep) EndSession();  // reported against the pool being left, before the list changes
  options_.pools = fresh.pools;
  options_.user = fresh.user;
  options_.pass = fresh.pass;
  LogPools(options_.pools);
  if (!same_login) Info("address  " + options_.user);
  rotation_ = PoolRotation(options_.pools.size());
  next_probe_ms_ = 0;
  if (keep) {
    rotation_.MoveTo(*keep);
    ReportStatus();
    return;
  }
  Adopt(MakeClient(options_, Pool(0)), 0);
  pacing_.Restart();
}

void PoolDriver::NoteRealSession(int64_t now_ms) {
  const int streak = pacing_.short_streak();
  if (!pacing_.BecameReal(now_ms, shared_.accepted.load())) return;
  rotation_.RecordRealSession();
  if (streak > 0) {
    Info("the pool has kept this session, after " + std::to_string(streak) +
         " that ended right after authorizing");
  }
}

void PoolDriver::JudgeEndedConnection() {
  const SessionEnd end = pacing_.Ended();
  if (end == SessionEnd::kReal) {
    retry_at_ms_ = 0;  // at once, as far as the spacing of attempts allows
    return;
  }
  const bool refused = client_->AuthorizeRefusals() > refusals_at_connect_;
  CountFailure(end, refused ? "the pool refused the address; " : "");
}

void PoolDriver::CountFailure(SessionEnd end, const std::string& what_happened) {
  if (rotation_.RecordFailure()) {
    SwitchAfterFailures();
    return;
  }
  // A pool that drops us, before or right after authorizing, would otherwise be
  // reconnected to in a tight loop.
  const int64_t wait_ms = pacing_.TakeWait();
  retry_at_ms_ = SteadyMilliseconds() + wait_ms;
  if (end != SessionEnd::kShort) {
    Info(what_happened + "retrying in " + Seconds(wait_ms));
  } else if (StreakIsLogged(pacing_.short_streak())) {
    Info(ShortSessionText(pacing_.short_streak(), wait_ms, client_->PoolClosed()));
  }
}

PoolDriver::Step PoolDriver::Reconnect() {
  if (std::exchange(had_connection_, false)) {
    JudgeEndedConnection();
    return Step::kAgain;  // a switch to another pool is looked at afresh
  }
  const int64_t now_ms = SteadyMilliseconds();
  int64_t wait_ms = retry_at_ms_ - now_ms;
  if (wait_ms <= 0) wait_ms = spacing_.Claim(HostPort(Pool(rotation_.current())), now_ms);
  if (wait_ms > 0) {
    WaitUntil(shared_, reloader_, now_ms + wait_ms);
    return Step::kAgain;
  }
  std::string error;
  if (!client_->Connect(error)) {
    if (!shared_.running.load()) return Step::kStop;  // Ctrl-C cut the attempt short
    LogLine(Colour(kRed), "error", error);
    CountFailure(SessionEnd::kFailed, "");
    return Step::kAgain;
  }
  BeginSession();
  ++connections_;
  had_connection_ = true;
  refusals_at_connect_ = client_->AuthorizeRefusals();
  pacing_.Connected(SteadyMilliseconds(), shared_.accepted.load());
  ReportStatus();
  if (!Quiet()) Info("connected");
  return Step::kPoll;
}

void PoolDriver::Loop() {
  const int64_t start_ms = SteadyMilliseconds();
  Statistics stats{start_ms, 0, start_ms + kStatsIntervalMs};

  while (shared_.running.load()) {
    if (reloader_ != nullptr) {
      if (const std::optional<Options> fresh = reloader_->Take(SteadyMilliseconds()))
        ApplyReload(*fresh);
    }
    if (!client_->IsConnected()) EndSession();
    ReportDropped(0);  // a share a worker finished just after its session ended
    CollectProbe();
    if (!client_->IsConnected()) {
      const Step step = Reconnect();
      if (step == Step::kStop) break;
      if (step == Step::kAgain) continue;
    }

    client_->Poll();
    const int64_t now_ms = SteadyMilliseconds();
    NoteRealSession(now_ms);
    if (client_->IsConnected()) {
      CountUnanswered(false);
    } else {
      EndSession();
    }
    ReportStatus();
    MaybeStartProbe(now_ms);
    if (now_ms >= stats.next_ms) LogStatistics(shared_, stats, now_ms);
  }
}

void PoolDriver::Finish() {
  probe_.Cancel();
  probe_.Collect();  // a connection it made is closed with it
  client_->Close();
  session_has_job_ = false;  // the workers are joined
  ReportStatus();
}

}  // namespace

int RunPool(const Options& options, RandomXEngine& engine, SharedState& shared, int cores,
            StatusRecord& status, Reloader* reloader) {
  LogPools(options.pools);
  Info("address  " + options.user);
  Info(ThreadsLine(options.threads, cores, options.cpu_priority));
  Info("randomx  " + engine.ModeText());

  PoolDriver driver(options, engine, shared, status, reloader);

  std::vector<std::thread> workers =
      StartHashingThreads(options.threads, options.cpu_priority, engine, shared);

  driver.Loop();

  Info("shutting down");
  shared.running.exchange(false);
  for (std::thread& worker : workers) worker.join();
  driver.Finish();
  Info("accepted " + std::to_string(shared.accepted.load()) + ", rejected " +
       std::to_string(shared.rejected.load()) + ", blocks " + std::to_string(shared.blocks.load()));
  return 0;
}

}  // namespace kuv
