/*
 * Runs the whole self-test in-process and checks its printed text as well as its result, first
 * with the default prevhash rule, then with a deliberately wrong one. Both tests turn colour off
 * first, because the strings they search for hold no escape sequences.
 */
#include "tools/self_test.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "mining/stratum_job.h"

namespace kuv {
namespace {

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

TEST(SelfTest, PassesEveryCheckOnThisMachine) {
  colour_enabled = false;
  testing::internal::CaptureStdout();
  const bool passed = SelfTest();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(passed) << out;
  // Four SHA-256, one byte-order, four target and two RandomX checks; a new check changes this
  // count and the ten expected below.
  EXPECT_EQ(Count(out, "  ok    "), 11u) << out;
  EXPECT_NE(out.find("\nByte order\n  ok    stratum prevhash -> header bytes\n"),
            std::string::npos);
  // The size is tested first, since the start position would wrap around on shorter output.
  EXPECT_TRUE(out.size() > 24 && out.substr(out.size() - 24) == "\nAll self-tests passed.\n");
  EXPECT_EQ(out.find('\033'), std::string::npos);
}

TEST(SelfTest, ABrokenPrevhashRuleFailsOnlyTheByteOrderCheck) {
  colour_enabled = false;
  // Byte-swapping each group instead of reversing the group order.
  const PrevhashRule swap_each_group = [](const Bytes& pool_bytes) {
    Hash32 out{};
    // Byte 0 comes from 3 and byte 4 from 7, which undoes the pool's swap and yields display
    // order, the "got" value expected below.
    for (size_t i = 0; i < 32; ++i) out[i] = pool_bytes[(i / 4) * 4 + 3 - i % 4];
    return out;
  };
  testing::internal::CaptureStdout();
  const bool passed = SelfTest(swap_each_group);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(passed);
  EXPECT_EQ(Count(out, "  FAIL  "), 1u) << out;
  EXPECT_EQ(Count(out, "  ok    "), 10u) << out;
  EXPECT_NE(
      out.find("  FAIL  stratum prevhash -> header bytes\n        got  "
               "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f\n"
               "        want 6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("\nSELF-TEST FAILED.\n"), std::string::npos);
}

}  // namespace
}  // namespace kuv
