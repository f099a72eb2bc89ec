/*
 * Calls Run inside the test process with made-up command lines and checks the exit status and both
 * output streams. The cases are ones that end early: help and version with status 0, a refused
 * option or a missing payout address with status 2. The rule for the default number of workers is
 * checked separately.
 */
#include "app/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"
#include "app/signals.h"
#include "base/log.h"

namespace kuv {
namespace {

TEST(DefaultThreads, EveryCoreButOneAndAtLeastOne) {
  // Zero is what the standard library reports when it cannot tell the number of cores. Both 0 and
  // 1 must still give one worker, while 16 gives 15.
  const std::pair<unsigned, int> kCases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {16, 15}, {128, 127}};
  for (const auto& [hardware, want] : kCases) {
    SCOPED_TRACE(hardware);
    EXPECT_EQ(DefaultThreadCount(hardware), want);
  }
}

// Run's paths that stop before any RandomX allocation.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

RunResult RunWith(std::vector<std::string> args) {
  std::vector<const char*> argv{"kuv-miner"};
  // These pointers borrow from args, which is taken by value and so outlives the call to Run.
  for (const auto& a : args) argv.push_back(a.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RunResult result;
  result.status = Run(int(argv.size()), argv.data());
  // Both captures have to be closed on every call, since GoogleTest allows only one open capture
  // per stream.
  result.out = ::testing::internal::GetCapturedStdout();
  result.err = ::testing::internal::GetCapturedStderr();
  return result;
}

class RunTest : public ::testing::Test {
 protected:
  // The colour switch is global and Run can change it, so it is put back around each test.
  void SetUp() override { colour_enabled = true; }
  void TearDown() override { colour_enabled = true; }
};

// The help text itself is pinned byte for byte by the usage test.
std::string UsageText() {
  ::testing::internal::CaptureStdout();
  PrintUsage();
  return ::testing::internal::GetCapturedStdout();
}

const char kBanner[] = " kuv-miner 1.0.0 -- RandomX CPU miner for KUV Coin\n\n";
const char kNoAddress[] =
    "error: no payout address.\n"
    "       Pass -u <your KUV address>. Without it the pool has no way\n"
    "       to pay you, and will refuse the connection.\n";

TEST_F(RunTest, StopsEarlyWithTheRightStatusAndStreams) {
  // Taken before the loop, because its capture of stdout cannot be nested inside the one in
  // RunWith.
  const std::string kHelpText = UsageText();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Arguments act from left to right: "-h bogus" ends with help before the bad word matters, while
  // "--nope --version" fails on its first word. A missing address is found only after the banner,
  // so those cases have text on both streams.
  const Case kCases[] = {
      {"bad option", {"--nope"}, 2, "", "error: unknown option '--nope' (try --help)\n"},
      {"bad value after no-colour",
       {"--no-colour", "-t", "0"},
       2,
       "",
       "error: --threads must be at least 1\n"},
      {"help", {"-h", "bogus"}, 0, kHelpText, ""},
      {"status server open to other machines without a token",
       {"--api-port", "8080", "--api-host", "0.0.0.0", "-u", "kuv1q"},
       2,
       "",
       "error: --api-host 0.0.0.0 can be reached from other machines; set an access token with "
       "--api-token or KUV_MINER_API_TOKEN\n"},
      {"help with no-colour", {"--no-color", "--help"}, 0, kHelpText, ""},
      {"version", {"--version"}, 0, "kuv-miner 1.0.0\n", ""},
      {"version ignores what follows",
       {"--no-colour", "--version", "--nope"},
       0,
       "kuv-miner 1.0.0\n",
       ""},
      {"bad option before version",
       {"--nope", "--version"},
       2,
       "",
       "error: unknown option '--nope' (try --help)\n"},
      {"pool without address", {"--no-colour", "--light"}, 2, kBanner, kNoAddress},
      {"check without address", {"--no-colour", "--check"}, 2, kBanner, kNoAddress},
      {"solo without address", {"--solo", "--no-colour"}, 2, kBanner, kNoAddress},
      {"plain banner when the output is no terminal", {"--light"}, 2, kBanner, kNoAddress},
      {"coloured banner",
       {"--colour", "--light"},
       2,
       std::string("\033[1m kuv-miner 1.0.0 -- RandomX CPU miner for KUV Coin\033[0m\n\n"),
       kNoAddress},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // An earlier case with --no-colour must not decide the banner of the next one.
    colour_enabled = true;
    const RunResult result = RunWith(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // None of the early exits may leave a stop flag registered for the signal handler.
  EXPECT_EQ(g_running, nullptr);
}

}  // namespace
}  // namespace kuv
