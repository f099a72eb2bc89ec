#include "app/pool_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "base/clock.h"
#include "base/log.h"
#include "engine/randomx_engine.h"
#include "mining/shared_state.h"
#include "mining/worker.h"
#include "pool/stratum_client.h"
#include "status/status_report.h"

namespace kuv {
namespace {

constexpr int64_t kFirstBackoffMs = 1000;
constexpr int64_t kBackoffCeilingMs = 60000;
constexpr auto kBackoffSlice = std::chrono::milliseconds(200);
constexpr int64_t kStatsIntervalMs = 30000;

void Info(const std::string& text) { LogLine(Colour(kCyan), "miner", text); }

// Sleeps for `delay_ms` in short slices so that Ctrl-C ends the wait promptly, then
// doubles the delay up to the ceiling.
void WaitAndGrow(const SharedState& shared, int64_t& delay_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  while (shared.running.load()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kBackoffSlice));
  }
  delay_ms = std::min(delay_ms * 2, kBackoffCeilingMs);
}

std::string Seconds(int64_t delay_ms) { return std::to_string(delay_ms / 1000) + "s"; }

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

void InstallCallbacks(StratumClient& client, const Options& options, RandomXEngine& engine,
                      SharedState& shared) {
  shared.on_solution = [&client](const StratumJob& job, const Bytes&, uint32_t nonce, bool,
                                 const uint8_t*) {
    client.QueueSubmit(job, nonce);
    return true;
  };
  client.on_info = Info;
  client.on_error = [](const std::string& text) { LogLine(Colour(kRed), "error", text); };
  client.on_difficulty = [&shared](double difficulty) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", difficulty);
    shared.difficulty.exchange(difficulty);
    Info(std::string("difficulty set to ") + text);
    shared.job_generation.fetch_add(1);  // workers pick up the new share target at once
  };
  client.on_share_result = [&shared](bool accepted, const std::string& reason) {
    if (accepted) {
      const uint64_t total = shared.accepted.fetch_add(1) + 1;
      LogLine(Colour(kGreen), "accept", "share accepted (" + std::to_string(total) + " total)");
    } else {
      shared.rejected.fetch_add(1);
      LogLine(Colour(kYellow), "warn", "share rejected: " + reason);
    }
  };
  client.on_job = [&engine, &shared, threads = options.threads](const StratumJob& job) {
    if (!engine.PrepareJob(shared, threads, job)) shared.running.exchange(false);
  };
}

// What the status server shows of the pool.
void ReportPool(StatusRecord& status, const Options& options, StratumClient& client,
                uint64_t connections) {
  status.SetPool(PoolStatus{options.pool_host, options.pool_port, false, 0, 1, client.IsConnected(),
                            client.authorized, connections});
}

}  // namespace

int RunPool(const Options& options, RandomXEngine& engine, SharedState& shared, int cores,
            StatusRecord& status) {
  Info("pool     " + options.pool_host + ":" + std::to_string(options.pool_port));
  Info("address  " + options.user);
  Info("threads  " + std::to_string(options.threads) + " of " + std::to_string(cores) + " cores");
  Info("randomx  " + engine.ModeText());

  StratumClient client(options.pool_host, options.pool_port, options.user, options.pass);
  InstallCallbacks(client, options, engine, shared);

  std::vector<std::thread> workers;
  for (int i = 0; i < options.threads; ++i)
    workers.emplace_back(WorkerMain, i, std::ref(engine), std::ref(shared));

  const int64_t start_ms = SteadyMilliseconds();
  Statistics stats{start_ms, 0, start_ms + kStatsIntervalMs};
  int64_t delay_ms = kFirstBackoffMs;
  int reported_refusals = 0;
  // The connection being serviced: whether one was made, whether the pool authorized it,
  // and the refusal count when it was made.
  bool had_connection = false;
  bool connection_authorized = false;
  int refusals_at_connect = 0;
  uint64_t connections = 0;
  ReportPool(status, options, client, connections);

  while (shared.running.load()) {
    if (!client.IsConnected()) {
      // A pool that drops us (or sends an unusable subscribe reply) before authorizing
      // would otherwise be reconnected to in a tight loop. A refused address has its own
      // back-off below.
      if (had_connection && !connection_authorized &&
          client.authorize_refusals == refusals_at_connect) {
        Info("retrying in " + Seconds(delay_ms));
        WaitAndGrow(shared, delay_ms);
        had_connection = false;
        continue;
      }
      had_connection = false;
      std::string error;
      if (!client.Connect(error)) {
        LogLine(Colour(kRed), "error", error);
        Info("retrying in " + Seconds(delay_ms));
        WaitAndGrow(shared, delay_ms);
        continue;
      }
      had_connection = true;
      ReportPool(status, options, client, ++connections);
      connection_authorized = false;
      refusals_at_connect = client.authorize_refusals;
      if (client.authorize_refusals > reported_refusals) {
        Info("the pool refused the address; retrying in " + Seconds(delay_ms));
        WaitAndGrow(shared, delay_ms);
        reported_refusals = client.authorize_refusals;
        continue;  // the fresh connection stays open and is serviced next
      }
      Info("connected");
    }

    client.Poll();
    ReportPool(status, options, client, connections);
    if (client.authorized && !connection_authorized) {
      connection_authorized = true;
      delay_ms = kFirstBackoffMs;
    }
    const int64_t now_ms = SteadyMilliseconds();
    if (now_ms >= stats.next_ms) LogStatistics(shared, stats, now_ms);
  }

  Info("shutting down");
  shared.running.exchange(false);
  for (std::thread& worker : workers) worker.join();
  client.Close();
  Info("accepted " + std::to_string(shared.accepted.load()) + ", rejected " +
       std::to_string(shared.rejected.load()) + ", blocks " + std::to_string(shared.blocks.load()));
  return 0;
}

}  // namespace kuv
