/*
 * Checks the Base64 encoder against known pairs covering each padding length, bytes above 127 and
 * a long input.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kuv {
namespace {

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(Base64Encode, MatchesTheStandardVectorsAndPadsTheLastGroup) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Two bytes, as in "fo", fill three letters and take one "=". The input with a zero byte passes
  // its length, since the literal would otherwise end there.
  const Case kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd\x00", 4), "//79AA=="},  // high bytes and the last two letters
      {std::string(60, 'a'), Repeat("YWFh", 20)},        // long input: no line breaks
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Base64Encode(c.input), c.want);
  }
}

}  // namespace
}  // namespace kuv
