/*
 * Checks the conversions between bytes and hex text, in stored and in reversed order, and the
 * variable-length integer encoding. The two parsers run on the same inputs, because they should
 * agree on what is valid and differ only in how they report failure.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kuv {
namespace {

TEST(Hex, ToHexWritesLowerCaseInStoredOrder) {
  const uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(ToHex(bytes, 3), "00abff");
  EXPECT_EQ(ToHex(bytes, 0), "");
  EXPECT_EQ(ToHex(Bytes{0x12, 0x3c}), "123c");
}

TEST(Hex, DisplayHexReversesWhileHashToHexDoesNot) {
  // Only the first two bytes are set, so the order shows at the ends: reversed, 6f e2 becomes the
  // closing "e26f".
  uint8_t hash[32] = {};
  hash[0] = 0x6f;
  hash[1] = 0xe2;
  const std::string display = DisplayHex(hash);
  ASSERT_EQ(display.size(), 64u);
  EXPECT_EQ(display.substr(0, 2), "00");
  EXPECT_EQ(display.substr(60), "e26f");
  const std::string plain = HashToHex(hash);
  EXPECT_EQ(plain.substr(0, 4), "6fe2");
  EXPECT_EQ(plain.substr(62), "00");
}

TEST(Hex, BothParsersDecodeBothCases) {
  struct Case {
    const char* name;
    std::string text;
    Bytes want;
  };
  const Case kCases[] = {
      {"mixed case", "aB0f", {0xab, 0x0f}},
      {"all digits", "09AFaf", {0x09, 0xaf, 0xaf}},
      {"upper and lower", "00FFa5", {0x00, 0xff, 0xa5}},
      {"empty", "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts with a stray byte to show that parsing replaces the old content instead of appending
    // to it.
    Bytes out{0x99};
    EXPECT_TRUE(TryParseHex(c.text, out));
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(ParseHex(c.text), c.want);
  }
}

// Every bad input fails both parsers: TryParseHex with false (an odd length before it
// touches the output), ParseHex with a message naming the first bad character.
TEST(Hex, BadInputFailsBothParsers) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The length is checked first, so "abc" is refused although its characters are all valid. In
  // "00x1" the first pair passes and the x is named; an unprintable character appears escaped.
  const Case kCases[] = {
      {"abc", "hex string has an odd length"},
      {"0x12", "'x' is not hex"},
      {"g0", "'g' is not hex"},
      {"a ", "' ' is not hex"},
      {"zz", "'z' is not hex"},
      {"0Z", "'Z' is not hex"},
      {"00x1", "'x' is not hex"},
      {"0-y0", "'-' is not hex"},
      {"0\x1b", "'\\x1b' is not hex"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Bytes out{1, 2, 3};
    EXPECT_FALSE(TryParseHex(c.text, out));
    // Only an odd length promises an untouched output; for a bad character the content is left
    // unchecked.
    if (std::string(c.text).size() % 2 != 0) {
      EXPECT_EQ(out, (Bytes{1, 2, 3}));
    }
    try {
      ParseHex(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(Hex, WriteCompactSizeUsesTheSmallestFormAtEachBoundary) {
  struct Case {
    uint64_t n;
    const char* want;
  };
  // Up to 252 the value is its own single byte. Above that a marker fd, fe or ff announces two,
  // four or eight bytes, lowest first: 65536 becomes fe 00 00 01 00.
  const Case kCases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fdfd00"},
      {65535, "fdffff"},
      {65536, "fe00000100"},
      {4294967295ULL, "feffffffff"},
      {4294967296ULL, "ff0000000001000000"},
      {UINT64_MAX, "ffffffffffffffffff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.n);
    // The byte already present must survive, as the function appends.
    Bytes out{0xaa};
    WriteCompactSize(out, c.n);
    EXPECT_EQ(ToHex(out), std::string("aa") + c.want);
  }
}

}  // namespace
}  // namespace kuv
