/*
 * Runs PrepareJob against a real RandomXEngine and SharedState and checks three results together:
 * the log lines it prints, the job and generation it publishes, and the key and VMs the engine is
 * left with. Jobs come from small builders, and each call goes through a wrapper that turns
 * captured output into comparable lines. Calls within a test share one engine and one shared
 * state, so their order matters: whether a job causes a rebuild depends on the key left by the
 * call before it.
 */
#include "mining/job_intake.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace kuv {
namespace {

StratumJob MakeJob(const std::string& id, Bytes key, bool clean = false) {
  StratumJob job;
  job.job_id = PeerText(id);
  job.height = 100;
  job.seed_hash = std::move(key);
  job.clean_jobs = clean;
  job.ready = true;
  return job;
}

// Byte i holds the value i, so the start of the key is predictable in a log line: the first eight
// bytes read 0001020304050607 in hex.
Bytes KeyOfCount(size_t count) {
  Bytes key(count);
  for (size_t i = 0; i < count; ++i) key[i] = uint8_t(i);
  return key;
}

// Runs PrepareJob with standard output captured; returns each log line without its time stamp.
bool PrepareCaptured(RandomXEngine& engine, SharedState& shared, const StratumJob& job,
                     std::vector<std::string>& lines) {
  // Colour codes would break the exact text comparisons. The flag is not restored afterwards.
  colour_enabled = false;
  testing::internal::CaptureStdout();
  const bool ok = PrepareJob(engine, shared, 2, job);
  std::istringstream output(testing::internal::GetCapturedStdout());
  lines.clear();
  for (std::string line; std::getline(output, line);) {
    // The stamp takes 9 characters, so "12:00:00 job      job a1" becomes "job      job a1". The
    // size check keeps substr from throwing on a line shorter than that.
    lines.push_back(line.size() > 9 ? line.substr(9) : line);  // "HH:MM:SS "
  }
  return ok;
}

// The build time differs on each run, so only its form is checked: whole seconds, a point and
// exactly six decimals. key_hex goes into the pattern as it is, which works because hex digits
// have no special meaning in a regex.
void ExpectReadyLine(const std::string& line, const std::string& key_hex) {
  const std::regex ready("miner    RandomX ready in [0-9]+\\.[0-9]{6}s \\(key " + key_hex +
                         "\\.\\.\\.\\)");
  EXPECT_TRUE(std::regex_match(line, ready)) << line;
}

TEST(PrepareJobTest, PreparesOnceRebuildsOnKeyChangeAndPublishesEveryJob) {
  RandomXEngine engine;
  SharedState shared;
  std::string error;
  ASSERT_TRUE(engine.Allocate(2, false, false, error)) << error;
  std::vector<std::string> lines;

  ASSERT_TRUE(PrepareCaptured(engine, shared, MakeJob("a1", KeyOfCount(32)), lines));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "miner    preparing RandomX (this takes a few seconds)...");
  // Only the first 8 of the 32 key bytes are shown, as 16 hex digits.
  ExpectReadyLine(lines[1], "0001020304050607");
  // Measured after the first build only; what it says depends on the machine.
  EXPECT_EQ(lines[2].rfind("miner    huge pages: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[2],
            "miner    " + HugePageStatement(engine.HugePages(), SystemTransparentHugePageMode()));
  EXPECT_EQ(lines[3], "job      job a1  height 100  diff 1");
  EXPECT_TRUE(engine.VmsReady());
  ASSERT_NE(engine.WorkerVm(1), nullptr);
  EXPECT_EQ(engine.WorkerVm(2), nullptr);
  EXPECT_EQ(shared.job_generation.load(), 1u);
  EXPECT_EQ(shared.job.job_id, "a1");
  // Kept to compare with the pointers after the key change below.
  const std::vector<randomx_vm*> vms = {engine.WorkerVm(0), engine.WorkerVm(1)};

  // Same key as before: the job line is the sole output, with no rebuild, yet the generation still
  // moves on.
  ASSERT_TRUE(PrepareCaptured(engine, shared, MakeJob("a2", KeyOfCount(32)), lines));
  EXPECT_EQ(lines, std::vector<std::string>{"job      job a2  height 100  diff 1"});
  EXPECT_EQ(shared.job_generation.load(), 2u);
  EXPECT_EQ(shared.job.job_id, "a2");

  // A key shorter than 8 bytes shows all of its hex.
  ASSERT_TRUE(PrepareCaptured(engine, shared, MakeJob("b1", Bytes{0xab, 0xcd, 0xef}), lines));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "warn     RandomX key rotated; rebuilding. Hashing pauses for a moment.");
  ExpectReadyLine(lines[1], "abcdef");
  EXPECT_EQ(lines[2], "job      job b1  height 100  diff 1");
  // The rebuild for the new key keeps the same VM objects: both pointers are unchanged.
  EXPECT_EQ((std::vector<randomx_vm*>{engine.WorkerVm(0), engine.WorkerVm(1)}), vms);
  EXPECT_TRUE(engine.HoldsKey(Bytes{0xab, 0xcd, 0xef}));
  EXPECT_EQ(shared.job_generation.load(), 3u);

  // The rotation warning comes out before the empty seed is refused. The failure clears `running`
  // but leaves the last good state in place: generation 3, job b1 and its key.
  EXPECT_FALSE(PrepareCaptured(engine, shared, MakeJob("c1", Bytes{}), lines));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "warn     RandomX key rotated; rebuilding. Hashing pauses for a moment.",
                       "error    the pool sent an empty RandomX seed"}));
  EXPECT_FALSE(shared.running.load());
  EXPECT_EQ(shared.job_generation.load(), 3u);
  EXPECT_EQ(shared.job.job_id, "b1");
  EXPECT_TRUE(engine.HoldsKey(Bytes{0xab, 0xcd, 0xef}));
}

// With no key set before, the same empty key fails at another point: neither a preparing nor a
// rotation line appears, and the error comes from the request for VMs.
TEST(PrepareJobTest, EmptyKeyOnAnUnkeyedEngineStopsWithoutPublishing) {
  RandomXEngine engine;
  SharedState shared;
  std::string error;
  ASSERT_TRUE(engine.Allocate(1, false, false, error)) << error;
  std::vector<std::string> lines;
  EXPECT_FALSE(PrepareCaptured(engine, shared, MakeJob("x", Bytes{}), lines));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "error    internal error: VMs were requested before the seed was set"});
  EXPECT_FALSE(shared.running.load());
  EXPECT_EQ(shared.job_generation.load(), 0u);
  EXPECT_FALSE(engine.VmsReady());
  EXPECT_EQ(engine.WorkerVm(0), nullptr);
}

TEST(PrepareJobTest, JobLineShowsDifficultyAndNewBlockMarker) {
  RandomXEngine engine;
  SharedState shared;
  std::string error;
  ASSERT_TRUE(engine.Allocate(1, false, false, error)) << error;
  std::vector<std::string> lines;
  // Builds the engine once for KeyOfCount(8). The cases below reuse that key, so each of them
  // prints just its job line.
  ASSERT_TRUE(PrepareCaptured(engine, shared, MakeJob("first", KeyOfCount(8)), lines));

  const std::string long_id(200, 'j');
  struct Case {
    const char* name;
    double difficulty;
    std::string job_id;
    bool clean;
    std::string want;
  };
  // The cut applies to the whole text after the tag: "job " and 155 of the 200 id characters fill
  // the 159, so height and difficulty drop out. In the last case a raw line feed in the id would
  // split the output into two lines, the second looking like a genuine accept message; escaped, it
  // stays one line.
  const Case kCases[] = {
      {"zero shows as one", 0, "j", false, "job j  height 100  diff 1"},
      {"negative shows as one", -3, "j", false, "job j  height 100  diff 1"},
      {"fraction", 0.25, "j", false, "job j  height 100  diff 0.25"},
      {"four significant digits", 12345.678, "j", false, "job j  height 100  diff 1.235e+04"},
      {"clean jobs", 2, "j", true, "job j  height 100  diff 2  (new block)"},
      {"cut to 159 characters", 1, long_id, false, ("job " + long_id).substr(0, 159)},
      {"the pool's controls escaped", 1, "a\n12:00:00 accept   share accepted (9 total)\x1b[2J\xff",
       false,
       "job a\\n12:00:00 accept   share accepted (9 total)\\x1b[2J\\xff  height 100  diff 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // PrepareJob takes the difficulty it prints from the shared state, not from the job, so it has
    // to be stored before the call.
    shared.difficulty.store(c.difficulty);
    ASSERT_TRUE(PrepareCaptured(engine, shared, MakeJob(c.job_id, KeyOfCount(8), c.clean), lines));
    EXPECT_EQ(lines, std::vector<std::string>{"job      " + c.want});
  }
}

}  // namespace
}  // namespace kuv
