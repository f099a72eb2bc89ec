/*
 * Checks the conversions from text and from double to int64_t at their edges: input without
 * digits, trailing characters, values out of range and NaN. Both text readers run over one table
 * with the same fallback.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kuv {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Numbers, LeadingIntegerReadsLikeStrtollAndFallsBackWithoutDigits) {
  struct Case {
    const char* text;
    int64_t leading;   // LeadingIntegerOr(text, 42)
    int64_t positive;  // PositiveIntegerOr(text, 42)
  };
  // The fallback 42 appears as no input, so it is recognisable. Zero is a valid leading integer
  // but not a positive one, and a number too large saturates instead of falling back.
  const Case kCases[] = {
      {nullptr, 42, 42},
      {"", 42, 42},
      {"abc", 42, 42},
      {"-", 42, 42},
      {" +", 42, 42},
      {"0", 0, 42},
      {"-5", -5, 42},
      {"1", 1, 1},
      {"30abc", 30, 30},
      {" \t7", 7, 7},
      {"+9", 9, 9},
      {"007", 7, 7},
      {"99999999999999999999", kMax, kMax},
      {"-99999999999999999999", kMin, 42},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text == nullptr ? "null" : c.text);
    EXPECT_EQ(LeadingIntegerOr(c.text, 42), c.leading);
    EXPECT_EQ(PositiveIntegerOr(c.text, 42), c.positive);
  }
}

TEST(Numbers, TruncateToInt64TruncatesTowardZeroAndSaturates) {
  const double kInf = std::numeric_limits<double>::infinity();
  // Doubles just below 2^63 are 1024 apart, and kMax itself rounds up to 2^63 as a double. A range
  // check written as value > kMax would therefore let 2^63 through to an undefined cast.
  const std::pair<double, int64_t> kCases[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {4294967296.5, 4294967296},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, kMax},                 // 2^63
      {-9223372036854775808.0, kMin},                // -2^63 fits exactly
      {-1e300, kMin},
      {1e300, kMax},
      {kInf, kMax},
      {-kInf, kMin},
      {std::nan(""), 0},
  };
  for (const auto& [value, want] : kCases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(TruncateToInt64(value), want);
  }
}

}  // namespace
}  // namespace kuv
