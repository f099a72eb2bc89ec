/*
 * Makes characters that a reader would miss or mistake visible in messages, either by escaping
 * them in place or by naming the first one. Both public functions walk the text with DecodeAt and
 * step by the length it returns; a length of 0 marks a malformed byte, which ShowInvisible escapes
 * before moving on and NameFirstInvisible reports at once. Names come from a sorted table first,
 * then from code ranges, and a character found in neither is given by its code point.
 */
#include "app/invisible_characters.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "base/utf8.h"

namespace kuv {

namespace {

// A character and its length in bytes; length 0 for a byte that starts no well-formed UTF-8
// sequence (a stray continuation, an overlong form, a surrogate, a cut-off sequence).
struct Decoded {
  char32_t code;
  size_t length;
};

// Needs `at` to lie inside the text. On length 0 the code is 0 and means nothing, so callers test
// the length before they look at the code.
Decoded DecodeAt(std::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  uint32_t code = 0;
  const size_t length = Utf8SequenceAt(text, at, code);
  return {length == 0 ? 0 : char32_t(code), length};
}

// A space counts as printable, while DEL (0x7F) does not.
bool PrintableAscii(char32_t code) { return code >= 0x20 && code < 0x7F; }

struct Named {
  char32_t code;
  const char* name;
};

// Blanks, joiners, direction marks and other characters that print as nothing, or as a
// blank where none is expected; sorted by code.
constexpr Named kNames[] = {
    {0x0009, "a tab"},
    {0x00A0, "a non-breaking space"},
    {0x00AD, "a soft hyphen"},
    {0x034F, "a combining grapheme joiner"},
    {0x061C, "an Arabic letter mark"},
    {0x115F, "a Hangul choseong filler"},
    {0x1160, "a Hangul jungseong filler"},
    {0x180E, "a Mongolian vowel separator"},
    {0x2000, "an en quad"},
    {0x2001, "an em quad"},
    {0x2002, "an en space"},
    {0x2003, "an em space"},
    {0x2004, "a three-per-em space"},
    {0x2005, "a four-per-em space"},
    {0x2006, "a six-per-em space"},
    {0x2007, "a figure space"},
    {0x2008, "a punctuation space"},
    {0x2009, "a thin space"},
    {0x200A, "a hair space"},
    {0x200B, "a zero-width space"},
    {0x200C, "a zero-width non-joiner"},
    {0x200D, "a zero-width joiner"},
    {0x200E, "a left-to-right mark"},
    {0x200F, "a right-to-left mark"},
    {0x2028, "a line separator"},
    {0x2029, "a paragraph separator"},
    {0x202A, "a left-to-right embedding"},
    {0x202B, "a right-to-left embedding"},
    {0x202C, "a pop directional formatting"},
    {0x202D, "a left-to-right override"},
    {0x202E, "a right-to-left override"},
    {0x202F, "a narrow non-breaking space"},
    {0x205F, "a medium mathematical space"},
    {0x2060, "a word joiner"},
    {0x2061, "an invisible function application"},
    {0x2062, "an invisible times"},
    {0x2063, "an invisible separator"},
    {0x2064, "an invisible plus"},
    {0x2066, "a left-to-right isolate"},
    {0x2067, "a right-to-left isolate"},
    {0x2068, "a first strong isolate"},
    {0x2069, "a pop directional isolate"},
    {0x3000, "an ideographic space"},
    {0x3164, "a Hangul filler"},
    {0xFEFF, "a byte order mark"},
    {0xFFA0, "a halfwidth Hangul filler"},
    {0xFFFD, "a replacement character, left where text was lost to a wrong encoding"},
};

// Pads to four digits and grows beyond that: 0xA0 gives "U+00A0" and 0x1F600 gives "U+1F600".
std::string CodePoint(char32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", unsigned(code));
  return text;
}

std::string Name(char32_t code) {
  // The binary search relies on kNames being sorted, so a new entry must go in at its place. It
  // returns the first entry not below the code, hence the equality test after it: 0x2010 lands on
  // 0x2028 and is not a match.
  const Named* found = std::lower_bound(std::begin(kNames), std::end(kNames), code,
                                        [](const Named& n, char32_t c) { return n.code < c; });
  if (found != std::end(kNames) && found->code == code) return found->name;
  // A tab would fall in this range too, but the table has already named it.
  if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return "a control character";
  if (code >= 0xFE00 && code <= 0xFE0F) return "a variation selector";
  if (code >= 0xE0000 && code <= 0xE007F) return "a tag character";
  return "";
}

}  // namespace

// The result is for reading, not for decoding back: a backslash in the text is printable and stays
// as it is, so it looks the same as one that starts an escape.
std::string ShowInvisible(std::string_view text) {
  std::string shown;
  for (size_t at = 0; at < text.size();) {
    const Decoded decoded = DecodeAt(text, at);
    char escape[16];
    if (decoded.length == 0) {
      // Without the cast to unsigned char, a byte such as 0xe9 could be sign-extended and print as
      // eight digits.
      std::snprintf(escape, sizeof escape, "\\x%02x",
                    unsigned(static_cast<unsigned char>(text[at])));
      shown += escape;
      // A malformed byte has length 0, so the step must be made here or the loop would not
      // advance. Decoding resumes at the very next byte.
      ++at;
      continue;
    }
    if (PrintableAscii(decoded.code)) {
      shown += char(decoded.code);
    } else {
      // Codes above 0xFFFF do not fit four digits and take the eight-digit form, as C++ writes
      // them.
      std::snprintf(escape, sizeof escape, decoded.code > 0xFFFF ? "\\U%08x" : "\\u%04x",
                    unsigned(decoded.code));
      shown += escape;
    }
    at += decoded.length;
  }
  return shown;
}

std::string NameFirstInvisible(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const Decoded decoded = DecodeAt(text, at);
    if (decoded.length == 0) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", unsigned(static_cast<unsigned char>(text[at])));
      return std::string("the byte ") + byte + ", which is not UTF-8";
    }
    if (!PrintableAscii(decoded.code)) {
      // A character without a name may well be visible, such as a Cyrillic letter that looks like
      // a Latin one; its code point is what tells them apart.
      const std::string name = Name(decoded.code);
      return name.empty() ? CodePoint(decoded.code) + ", a character outside ASCII"
                          : name + ", " + CodePoint(decoded.code);
    }
    at += decoded.length;
  }
  return "";
}

}  // namespace kuv
