/*
 * Brings the engine in line with a new job and only then hands that job to the hashing threads. A
 * failed key change or VM creation returns before Publish, so workers never see a job whose setup
 * failed. The cleared running flag then ends their loops.
 */
#include "mining/job_intake.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/log.h"

namespace kuv {

namespace {

bool Stop(SharedState& shared, const std::string& error) {
  LogLine(Colour(kRed), "error", error);
  shared.running.store(false);
  return false;
}

}  // namespace

bool PrepareJob(RandomXEngine& engine, SharedState& shared, int threads, const StratumJob& job) {
  // Read before SetSeed, because the huge page line further down still needs to know whether this
  // was the first key.
  const bool first_key = !engine.HasKey();
  if (!engine.HoldsKey(job.seed_hash)) {
    if (first_key) {
      LogLine(Colour(kCyan), "miner", "preparing RandomX (this takes a few seconds)...");
    } else {
      LogLine(Colour(kYellow), "warn",
              "RandomX key rotated; rebuilding. Hashing pauses for a moment.");
    }
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    if (!engine.SetSeed(job.seed_hash, error)) return Stop(shared, error);
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%f", elapsed_ms / 1000.0);
    const size_t shown_bytes = std::min<size_t>(job.seed_hash.size(), 8);
    LogLine(Colour(kCyan), "miner",
            std::string("RandomX ready in ") + seconds + "s (key " +
                ToHex(job.seed_hash.data(), shown_bytes) + "...)");
    // Measured once the memory has been written: only then has the kernel placed it.
    if (first_key) {
      LogLine(Colour(kCyan), "miner",
              HugePageStatement(engine.HugePages(), SystemTransparentHugePageMode()));
    }
  }

  // Workers wait in WorkerMain until this holds; one that gets through before Publish finds no
  // ready job and sleeps.
  if (!engine.VmsReady()) {
    std::string error;
    if (!engine.CreateVMs(threads, error)) return Stop(shared, error);
  }

  shared.Publish(job);

  double difficulty = shared.difficulty.load();
  // The negated test also catches NaN. Only the logged figure becomes 1; shared.difficulty stays
  // as it was.
  if (!(difficulty > 0)) difficulty = 1;
  const std::string job_id = job.job_id.Escaped();
  char line[160];
  // A long job id is cut at 159 characters, losing the fields after it.
  std::snprintf(line, sizeof line, "job %s  height %ld  diff %.4g%s", job_id.c_str(),
                static_cast<long>(job.height), difficulty, job.clean_jobs ? "  (new block)" : "");
  LogLine(Colour(kBold), "job", line);
  return true;
}

}  // namespace kuv
