/*
 * Captures standard output and compares what the logger writes, with and without colour, from
 * several threads and for lines rewritten in place, then checks how hash rates are formatted. The
 * clock differs from run to run, so tests match its shape, cut it off by position or replace it
 * through WithoutClocks before comparing the rest exactly.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kuv {
namespace {

// The colour switch lives outside the fixture and is shared by all tests. Resetting it in TearDown
// as well keeps a test that turned it off from affecting later ones, even when an ASSERT ended it
// early.
class Log : public ::testing::Test {
 protected:
  void SetUp() override { colour_enabled = true; }
  void TearDown() override { colour_enabled = true; }

  static std::string Capture(const std::string& colour, const std::string& tag,
                             const std::string& message) {
    ::testing::internal::CaptureStdout();
    LogLine(colour, tag, message);
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(Log, PlainLineIsTimeTagPaddedToEightAndMessage) {
  colour_enabled = false;
  struct Case {
    const char* name;
    std::string colour;
    std::string tag;
    std::string message;
    std::string want_after_time;
  };
  // The tag is padded to eight characters and one space follows: miner gets three blanks of
  // padding plus that space, and a longer tag keeps just the space.
  const Case kCases[] = {
      {"short tag", "", "miner", "hello", " miner    hello\n"},
      {"caller colour dropped", kRed, "error", "bad", " error    bad\n"},
      {"eight-character tag", kCyan, "12345678", "m", " 12345678 m\n"},
      {"long tag not cut", "", "verylongtag", "m", " verylongtag m\n"},
      {"empty message keeps the space", "", "job", "", " job      \n"},
      {"percent signs are literal", "", "stats", "5% %s %d", " stats    5% %s %d\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string line = Capture(c.colour, c.tag, c.message);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    // The clock takes eight characters, and substr(8) below throws on a shorter line.
    ASSERT_GE(line.size(), 8u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 8), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << line;
    EXPECT_EQ(line.substr(8), c.want_after_time);
  }
}

TEST_F(Log, ColouredLineGreysTheTimeAndColoursOnlyTheTag) {
  const std::string line = Capture(kGreen, "accept", "share accepted");
  // The first 13 bytes are the five-byte grey code and the eight-character clock; what follows can
  // be compared exactly.
  ASSERT_GT(line.size(), 13u);
  EXPECT_EQ(line.substr(0, 5), "\033[90m");
  EXPECT_EQ(line.substr(13), "\033[0m \033[32maccept  \033[0m share accepted\n");
}

TEST_F(Log, ColourReturnsTheCodeOnlyWhenEnabled) {
  EXPECT_STREQ(Colour(kYellow), "\033[33m");
  colour_enabled = false;
  EXPECT_STREQ(Colour(kYellow), "");
}

TEST_F(Log, LinesFromManyThreadsNeverInterleave) {
  colour_enabled = false;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LogLine("", "t" + std::to_string(t), std::string(100, 'a' + t));
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream output(::testing::internal::GetCapturedStdout());
  // Seven spaces: a two-character tag such as t0 gets six of padding and then the separator.
  const std::regex shape("\\d\\d:\\d\\d:\\d\\d t([0-3])       ([a-d]{100})");
  int lines = 0;
  std::string line;
  while (std::getline(output, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    // Each thread writes its own letter, t2 a hundred times c, so a message that landed behind
    // another thread's tag fails here.
    EXPECT_EQ(match[2].str(), std::string(100, char('a' + std::stoi(match[1].str()))));
    ++lines;
  }
  EXPECT_EQ(lines, 800);
}

// Replaces each "HH:MM:SS" clock by "T", leaving what a test can compare exactly.
std::string WithoutClocks(const std::string& text) {
  auto is_clock = [&](size_t at) {
    // Too few characters left for a clock; this also keeps the indexing below in range.
    if (at + 8 > text.size()) return false;
    for (size_t i = 0; i < 8; ++i) {
      const char c = text[at + i];
      // Positions 2 and 5 must hold colons and the other six digits; the condition groups as (i ==
      // 2 || i == 5).
      if (i == 2 || i == 5 ? c != ':' : (c < '0' || c > '9')) return false;
    }
    return true;
  };
  std::string out;
  for (size_t at = 0; at < text.size();) {
    if (is_clock(at)) {
      out += 'T';
      at += 8;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// An in-place line starts with a carriage return, has no newline and clears to the end of the
// line, so a shorter text leaves nothing of a longer one. The next LogLine first wipes that line;
// the one after it has no such prefix, as nothing is pending any more.
TEST_F(Log, InPlaceLineIsRewrittenThenReplacedByTheNextLogLine) {
  ::testing::internal::CaptureStdout();
  LogInPlace(kCyan, "miner", "dataset  10%, a longer text");
  LogInPlace(kCyan, "miner", "dataset  20%");
  LogLine(kCyan, "miner", "ready in 1.0s");
  LogLine(kCyan, "miner", "next");
  EXPECT_EQ(WithoutClocks(::testing::internal::GetCapturedStdout()),
            "\r\033[90mT\033[0m \033[36mminer   \033[0m dataset  10%, a longer text\033[K"
            "\r\033[90mT\033[0m \033[36mminer   \033[0m dataset  20%\033[K"
            "\r\033[K\033[90mT\033[0m \033[36mminer   \033[0m ready in 1.0s\n"
            "\033[90mT\033[0m \033[36mminer   \033[0m next\n");
}

TEST_F(Log, InPlaceLineWithoutColourIsPaddedOverAndHasNoEscapeByte) {
  colour_enabled = false;
  ::testing::internal::CaptureStdout();
  LogInPlace(kCyan, "miner", "abcdef");
  LogInPlace(kCyan, "miner", "ab");
  LogLine(kCyan, "miner", "done");
  // Clock, space, padded tag, space and the six columns of "abcdef": "ab" was padded to that
  // width, so the wipe must cover it too.
  const std::string blank(8 + 1 + 8 + 1 + 6, ' ');
  EXPECT_EQ(WithoutClocks(::testing::internal::GetCapturedStdout()),
            "\rT miner    abcdef"
            "\rT miner    ab    "
            "\r" +
                blank + "\rT miner    done\n");
}

TEST(Hashrate, UnitChosenByMagnitude) {
  struct Case {
    double rate;
    const char* want;
  };
  // The unit is chosen before rounding, so 999.96 stays in H/s and prints as 1000.0. Plain H/s has
  // one decimal, larger units two, and beyond GH/s the number just grows.
  const Case kCases[] = {
      {0, "0.0 H/s"},           {23.46, "23.5 H/s"},  {999.9, "999.9 H/s"},
      {999.96, "1000.0 H/s"},   {1000, "1.00 kH/s"},  {12345.6, "12.35 kH/s"},
      {999999, "1000.00 kH/s"}, {2.5e6, "2.50 MH/s"}, {1e9, "1.00 GH/s"},
      {3.2e12, "3200.00 GH/s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(FormatHashrate(c.rate), c.want);
  }
}

}  // namespace
}  // namespace kuv
