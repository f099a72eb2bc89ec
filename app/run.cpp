#include "app/run.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "app/config_file.h"
#include "app/options.h"
#include "app/pause_control.h"
#include "app/pool_driver.h"
#include "app/reload.h"
#include "app/signals.h"
#include "app/solo_driver.h"
#include "base/clock.h"
#include "base/log.h"
#include "engine/huge_pages.h"
#include "engine/randomx_engine.h"
#include "host/cpu_priority.h"
#include "kuv/version.h"
#include "mining/shared_state.h"
#include "status/status_report.h"
#include "status/status_server.h"
#include "tools/benchmark.h"
#include "tools/self_test.h"

namespace kuv {

namespace {

// A secret on the command line is in the process list, where every local user reads it;
// KUV_MINER_OPTS from /etc/default ends up there too.
constexpr const char* kSecretInProcessList =
    " is visible to every local user in the process list; put it in the configuration file "
    "(mode 0600) or, for the token, KUV_MINER_API_TOKEN";

// Starts the status server when --api-port asks for one. A port another program holds
// leaves mining to go on while the server tries again, when `may_retry`; false after
// logging why there is no server otherwise.
bool StartStatusServer(const Options& options, StatusServer& server, bool may_retry) {
  if (options.api_port == 0 || options.check) return true;
  const StatusServerSettings settings{options.api_host, options.api_port, options.api_token,
                                      options.api_retry_seconds * 1000};
  std::string error;
  const StartOutcome outcome = server.Start(settings, error);
  if (outcome == StartOutcome::kServing) {
    LogLine(Colour(kCyan), "miner", "api      " + StatusServerUrl(settings));
    return true;
  }
  if (outcome == StartOutcome::kRetrying && may_retry) {
    LogLine(Colour(kYellow), "warn",
            error + "; mining goes on, and the server tries again every " +
                std::to_string(options.api_retry_seconds) + " s");
    return true;
  }
  server.Stop();
  LogLine(Colour(kRed), "error", error);
  return false;
}

// Pool or solo mining, from the shared state and the engine on; returns the exit status.
int Mine(Options& options, int cores, int64_t start_ms, Reloader* reloader) {
  // Declared before the engine so that the engine (whose VMs the workers used) goes first;
  // the modes join their workers before they return.
  SharedState shared;
  shared.running = true;
  shared.difficulty = 1.0;
  shared.SetThreadCount(options.threads);
  const StopOnSignal stop_on_signal(shared.running);
  const PauseOnSignal pause_on_signal(shared.pause);

  // The proposal check hashes nothing, so it needs no dataset.
  if (options.check) options.full_memory = false;

  // The workers wait for the dataset anyway, so every core builds it, whatever -t says.
  RandomXEngine engine;
  std::string error;
  if (!engine.Allocate(cores, options.full_memory, options.large_pages, error)) {
    LogLine(Colour(kRed), "error", error);
    return 1;
  }
  if (options.full_memory) {
    const std::string hint = DatasetHugePageHint(options.large_pages, engine.LargePages());
    if (!hint.empty()) LogLine(Colour(kCyan), "miner", hint);
  }

  // Declared after the state and the engine, so it stops serving before they go.
  StatusRecord status;
  StatusServer server(shared, status,
                      StatusIdentity{kVersion, options.solo, options.threads, engine.ModeText(),
                                     start_ms, [&engine] { return engine.HugePages(); }});
  // An address this machine lacks is a setting to fix, not to restart on.
  if (!StartStatusServer(options, server, true)) return 2;
  if (reloader != nullptr) {
    // The old settings come back when the new ones cannot be had at once (a port in use,
    // say), and with them their retries if the old port is still taken.
    reloader->restart_status_server = [&server, reloader](const Options& settings) {
      server.Stop();
      if (StartStatusServer(settings, server, false)) return true;
      StartStatusServer(reloader->running(), server, true);
      return false;
    };
  }

  // Idle hashing threads yield to every thread of their own session; the session itself
  // yields to the others only when its group is lowered too.
  std::optional<IdleSessionGroup> idle_session;
  if (options.cpu_priority == CpuPriority::kIdle && !options.check) idle_session.emplace();
  const PauseControl pause_control(options, shared);

  const int status_code = options.solo ? RunSolo(options, engine, shared, cores, status, reloader)
                                       : RunPool(options, engine, shared, cores, status, reloader);
  if (reloader != nullptr) reloader->restart_status_server = nullptr;  // the server goes now
  return status_code;
}

}  // namespace

int DefaultThreadCount(unsigned hardware_threads) {
  return int(std::max(hardware_threads, 2u) - 1);
}

int Run(int argc, const char* const* argv) {
  const int64_t start_ms = SteadyMilliseconds();
  Options options;
  std::string warning;
  std::string error;
  if (!LoadOptions(argc, argv, options, warning, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  ChooseColour(options.colour);
  if (options.help) {
    PrintUsage();
    return 0;
  }
  if (options.version) {
    std::printf("kuv-miner %s\n", kVersion);
    std::fflush(stdout);
    return 0;
  }
  // The problems of the whole configuration, the same a reload refuses; a missing address
  // is said after the banner, at length.
  const std::optional<ConfigProblem> problem = CheckRunnable(options);
  if (problem && problem->setting != "user") {
    std::fprintf(stderr, "error: %s\n", problem->reason.c_str());
    return 2;
  }
  // With a configuration file, SIGHUP reads it again; the reloader compares each reading
  // with the options as loaded, before any default is filled in below.
  std::optional<Reloader> reloader;
  if (!options.config_path.empty()) {
    reloader.emplace(argc, argv, options);
    InstallReloadSignal();
  }

  std::printf("%s kuv-miner %s -- RandomX CPU miner for KUV Coin%s\n\n", Colour(kBold), kVersion,
              Colour(kReset));
  std::fflush(stdout);
  if (!warning.empty()) LogLine(Colour(kYellow), "warn", warning);
  for (const std::string& name : SecretOptionsOnCommandLine(argc, argv)) {
    LogLine(Colour(kYellow), "warn", "--" + name + kSecretInProcessList);
  }

  if (options.self_test) return SelfTest() ? 0 : 1;

  const unsigned hardware_threads = std::thread::hardware_concurrency();
  const int cores = hardware_threads == 0 ? 1 : int(hardware_threads);
  if (options.threads == 0) options.threads = DefaultThreadCount(hardware_threads);

  if (options.benchmark) {
    return Benchmark(options.threads, options.full_memory, options.large_pages,
                     options.benchmark_seconds);
  }

  if (problem) {
    std::fprintf(stderr,
                 "error: no payout address.\n"
                 "       Pass -u <your KUV address>. Without it the pool has no way\n"
                 "       to pay you, and will refuse the connection.\n");
    return 2;
  }
  return Mine(options, cores, start_ms, reloader ? &*reloader : nullptr);
}

}  // namespace kuv
