/*
 * Checks that text received from a peer keeps its exact bytes, cannot turn into an ordinary string
 * implicitly, and is shown only in escaped form. The conversion rules are tested at compile time,
 * the escaping and the comparisons at run time.
 */
#include "base/peer_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace kuv {
namespace {

// What keeps a peer's text off the console unescaped is that it never turns into a string
// by itself; an added conversion must fail here, not in a review.
static_assert(!std::is_convertible_v<PeerText, std::string>);
static_assert(!std::is_convertible_v<PeerText, std::string_view>);
static_assert(!std::is_convertible_v<PeerText, const char*>);
static_assert(!std::is_convertible_v<std::string, PeerText>);

TEST(EscapeForConsole, ControlsAndBrokenUtf8BecomeEscapesPrintableTextStays) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Bytes that break UTF-8 are escaped one by one, and so are both bytes of a valid C1 control.
  // Some literals are split because a hex escape would otherwise take the following 3 as another
  // digit. A backslash is kept, so the escaped form cannot be turned back into the original.
  const Case kCases[] = {
      {"plain", "low difficulty share", "low difficulty share"},
      {"forged line", "bad\n12:00:00 accept   BLOCK FOUND", "bad\\n12:00:00 accept   BLOCK FOUND"},
      {"clear screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"nul and delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"utf-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"c1 control as utf-8",
       "\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"lone c1 byte",
       "\x9b"
       "31m",
       "\\x9b31m"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"truncated at end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"backslash kept", "a\\nb", "a\\nb"},
      {"bell", "ding\x07", "ding\\x07"},
      {"last c1 control", "\xc2\x9f", "\\xc2\\x9f"},
      {"first character after the c1 controls kept", "\xc2\xa0", "\xc2\xa0"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeForConsole(c.input), c.want);
  }
}

TEST(PeerText, KeepsTheBytesExactlyAndShowsThemOnlyEscaped) {
  // The explicit length of 11 carries the text past its NUL; without it only "id" would be stored.
  const std::string bytes("id\0\x1b[2J\n\xff\xc2\x9b", 11);
  const PeerText text(bytes);
  EXPECT_EQ(text.raw(), bytes);
  EXPECT_EQ(text.size(), bytes.size());
  EXPECT_EQ(text.Escaped(), "id\\x00\\x1b[2J\\n\\xff\\xc2\\x9b");
  // Compared by the bytes, never by what they look like once escaped.
  EXPECT_TRUE(text == PeerText(bytes));
  // A comparison that stopped at the NUL would call these equal.
  EXPECT_FALSE(text == "id");
  EXPECT_TRUE(PeerText("duplicate") == "duplicate");
  EXPECT_FALSE(PeerText("duplicate\n") == "duplicate");
  // Both sides look the same once escaped, a backslash and an n, yet differ in their bytes.
  EXPECT_FALSE(PeerText("\\n") == PeerText("\n"));
  EXPECT_TRUE(PeerText("a") < PeerText("b"));
}

}  // namespace
}  // namespace kuv
