/*
 * Checks, against fixed answers, the conversions from a difficulty and from compact bits to a
 * 256-bit target, the conversion from bits to a difficulty, and the test of a hash against a
 * target. A target is printed from its first byte to its last, most significant first, so an
 * expected string reads as the number itself. The tests share no state.
 */
#include "base/target.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/hex.h"

namespace kuv {
namespace {

std::string Hex(const Target& target) { return ToHex(target.data(), target.size()); }

std::string Repeat(char c, int count) { return std::string(count, c); }

TEST(Target, FromDifficultyKnownAnswers) {
  const std::string difficulty_one = "00000000" + Repeat('f', 56);
  // The quotient for a divisor of 2^64 - 1: 2^256 - 2^32 divided by it and rounded down is 2^192 +
  // 2^128 + 2^64.
  const std::string saturated =
      "00000000000000010000000000000001000000000000000100000000" + Repeat('0', 8);
  struct Case {
    const char* name;
    double difficulty;
    std::string want;
  };
  // The divisor is the difficulty times 2^32: 2.0 gives 2^33 and a target of 2^223 - 1. 1e-12
  // scales to about 0.004, which rounds to zero, so 1 is used instead. Zero, negative and NaN
  // count as difficulty 1.
  const Case kCases[] = {
      {"one", 1.0, difficulty_one},
      {"two", 2.0, "000000007" + Repeat('f', 55)},
      {"half", 0.5, "00000001" + Repeat('f', 48) + "fffffffe"},
      {"zero", 0.0, difficulty_one},
      {"negative", -5.0, difficulty_one},
      {"nan", std::nan(""), difficulty_one},
      {"tiny rounds to zero", 1e-12, Repeat('f', 56) + Repeat('0', 8)},
      {"smallest nonzero divisor", 1.0 / 4294967296.0, Repeat('f', 56) + Repeat('0', 8)},
      {"huge", 1e30, saturated},
      {"infinity", std::numeric_limits<double>::infinity(), saturated},
      {"largest double below 2^64 scaled", 18446744073709549568.0 / 4294967296.0, saturated},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(TargetFromDifficulty(c.difficulty)), c.want);
  }
}

TEST(Target, FromDifficultyJustBelowSaturationDividesByTheRoundedValue) {
  // 2^63 / 2^32 scales to exactly 2^63: target = floor((2^256 - 2^32) / 2^63).
  const Target target = TargetFromDifficulty(2147483648.0);
  EXPECT_EQ(Hex(target), "0000000000000001" + Repeat('f', 48));
}

TEST(Target, FromBitsKnownAnswers) {
  struct Case {
    const char* name;
    uint32_t nbits;
    std::string want;
  };
  // The top byte is a length in bytes and the low 23 bits are the leading digits. Below 3, low
  // bytes drop off (0x01123456 leaves 0x12); above 32, high bytes do (0x21123456 leaves 3456).
  const Case kCases[] = {
      {"bitcoin genesis", 0x1d00ffff, "00000000ffff" + Repeat('0', 52)},
      {"sign bit masked", 0x1d80ffff, "00000000ffff" + Repeat('0', 52)},
      {"regtest", 0x207fffff, "7fffff" + Repeat('0', 58)},
      {"exponent 0", 0x00123456, Repeat('0', 64)},
      {"exponent 1", 0x01123456, Repeat('0', 58) + "000012"},
      {"exponent 2", 0x02123456, Repeat('0', 58) + "001234"},
      {"exponent 3", 0x03123456, Repeat('0', 58) + "123456"},
      {"exponent 4", 0x04123456, Repeat('0', 56) + "12345600"},
      {"exponent 32", 0x20123456, "123456" + Repeat('0', 58)},
      {"exponent 33", 0x21123456, "3456" + Repeat('0', 60)},
      {"exponent 34", 0x22123456, "56" + Repeat('0', 62)},
      {"exponent 35", 0x23123456, Repeat('0', 64)},
      {"exponent 255", 0xff7fffff, Repeat('0', 64)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(TargetFromBits(c.nbits)), c.want);
  }
}

TEST(Target, MeetsTargetComparesTheReversedHashAndCountsEquality) {
  Target target{};
  target[3] = 0x10;
  target[31] = 0x05;
  // The hash's last byte is the most significant in display order.
  uint8_t hash[32] = {};
  for (int i = 0; i < 32; ++i) hash[i] = target[31 - i];
  EXPECT_TRUE(MeetsTarget(hash, target));

  hash[0] = 0x06;  // display byte 31 greater by one
  EXPECT_FALSE(MeetsTarget(hash, target));
  hash[0] = 0x04;
  EXPECT_TRUE(MeetsTarget(hash, target));

  // A bigger high byte loses even when every lower byte is smaller.
  uint8_t high[32] = {};
  // Byte 28 of the hash is compared with byte 3 of the target, 0x10.
  high[28] = 0x11;
  EXPECT_FALSE(MeetsTarget(high, target));
  high[28] = 0x0f;
  for (int i = 0; i < 28; ++i) high[i] = 0xff;
  EXPECT_TRUE(MeetsTarget(high, target));
}

TEST(Target, DifficultyFromBitsKnownAnswers) {
  struct Case {
    uint32_t nbits;
    double want;
  };
  // The difficulty is 0xffff at length 0x1d divided by the target, so one byte less of length
  // multiplies it by 256. A zero mantissa gives 0.0 instead of dividing by zero.
  const Case kCases[] = {
      {0x1d00ffff, 1.0},
      {0x1c00ffff, 256.0},
      {0x1e00ffff, 1.0 / 256},
      {0x1d000000, 0.0},
      {0x1d800000, 0.0},
      {0x1b0404cb, 16307.420938523983},
      {0x207fffff, 65535.0 / 0x7fffff / 256 / 256 / 256},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nbits);
    EXPECT_DOUBLE_EQ(DifficultyFromBits(c.nbits), c.want);
  }
  EXPECT_EQ(DifficultyFromBits(0x1d00ffff), 1.0);
}

}  // namespace
}  // namespace kuv
