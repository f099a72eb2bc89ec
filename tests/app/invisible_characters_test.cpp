/*
 * Runs one table of strings through two functions that must agree on what counts as visible.
 * ShowInvisible rewrites what lies outside printable ASCII as an escape, and NameFirstInvisible
 * describes the first such character, or gives an empty string when there is none. Bytes that are
 * not valid UTF-8 are escaped one by one and named by the first of them.
 */
#include "app/invisible_characters.h"

#include <gtest/gtest.h>

#include <string>

namespace kuv {
namespace {

TEST(InvisibleCharacters, ShowsAndNamesWhatTheEyeCannotSee) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
    std::string named;
  };
  // The zero-width space row splits its literal because a hex escape takes in all hex digits that
  // follow: written together, \x8B and b would read as one escape. Where two characters qualify,
  // as in the é row, only the first is named.
  const Case kCases[] = {
      {"plain ASCII", "threads = 7", "threads = 7", ""},
      {"non-breaking space", "threads\xC2\xA0", "threads\\u00a0", "a non-breaking space, U+00A0"},
      {"zero-width space",
       "a\xE2\x80\x8B"
       "b",
       "a\\u200bb", "a zero-width space, U+200B"},
      {"byte order mark", "\xEF\xBB\xBFx", "\\ufeffx", "a byte order mark, U+FEFF"},
      {"right-to-left override", "\xE2\x80\xAEx", "\\u202ex", "a right-to-left override, U+202E"},
      {"tab", "a\tb", "a\\u0009b", "a tab, U+0009"},
      {"C1 control", "\xC2\x85", "\\u0085", "a control character, U+0085"},
      {"DEL", "\x7f", "\\u007f", "a control character, U+007F"},
      {"the first of several", "\xC3\xA9\xC2\xA0", "\\u00e9\\u00a0",
       "U+00E9, a character outside ASCII"},
      {"beyond the first plane", "\xF0\x9F\x98\x80", "\\U0001f600",
       "U+1F600, a character outside ASCII"},
      {"tag character", "\xF3\xA0\x80\x81", "\\U000e0001", "a tag character, U+E0001"},
      {"Latin-1 byte", "caf\xE9", "caf\\xe9", "the byte 0xe9, which is not UTF-8"},
      {"overlong form", "\xC0\x80", "\\xc0\\x80", "the byte 0xc0, which is not UTF-8"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80", "the byte 0xed, which is not UTF-8"},
      {"cut short", "a\xE2\x80", "a\\xe2\\x80", "the byte 0xe2, which is not UTF-8"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
       "the byte 0xf4, which is not UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShowInvisible(c.text), c.shown);
    EXPECT_EQ(NameFirstInvisible(c.text), c.named);
  }
}

}  // namespace
}  // namespace kuv
