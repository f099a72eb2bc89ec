/*
 * Checks the JSON parser, the reading of parsed values and the two escapers. Text goes in through
 * MustParse, where it has to be accepted, or ParseError, where the exact outcome is compared, so
 * rewording a parser message breaks the tables. The value tests then read absent or wrongly typed
 * parts, and the last test joins both directions by escaping bytes and parsing them back.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

namespace kuv {
namespace {

// An empty `inner` leaves the innermost array empty, so the text stays valid: Nested(2, "") is
// [[]].
std::string Nested(int levels, const std::string& inner) {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// An empty `inner` would leave the last key without a value, so an empty innermost object is made
// by passing "{}" with one level fewer.
std::string NestedObjects(int levels, const std::string& inner) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"k\":";
  return text + inner + std::string(levels, '}');
}

// Parses text that must be valid; reports the parser's message otherwise.
JsonValue MustParse(const std::string& text) {
  // A failure is recorded but does not stop the caller, since ASSERT macros need a function
  // returning void. The caller goes on with whatever the parser left in `value`.
  JsonValue value;
  std::string error;
  EXPECT_TRUE(ParseJson(text, value, error)) << "error: " << error;
  return value;
}

std::string ParseError(const std::string& text) {
  JsonValue value;
  std::string error;
  // No parser message in the tables reads like this, so text accepted by mistake shows as a
  // mismatch.
  if (ParseJson(text, value, error)) return "<parsed>";
  return error;
}

TEST(JsonParseTest, RejectsMalformedTextWithItsMessage) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The message depends on where reading stops. At top level truex is a whole literal with a
  // leftover byte, hence trailing data; in an array the leftover stands where a comma or bracket
  // is due. "[1" ends after a value and is unterminated, while "[" ends where a value is due and
  // gives "unexpected end of input".
  const Case kCases[] = {
      {"empty", "", "unexpected end of input"},
      {"only whitespace", " \t\r\n", "unexpected end of input"},
      {"open array", "[", "unexpected end of input"},
      {"member without value", "{\"a\":", "unexpected end of input"},
      {"two values", "1 2", "trailing data after the JSON value"},
      {"literal with tail", "truex", "trailing data after the JSON value"},
      {"hex number", "0x10", "trailing data after the JSON value"},
      {"trailing comma in array", "[1,2,]", "expected a value"},
      {"bare sign", "-", "expected a value"},
      {"Infinity", "Infinity", "expected a value"},
      {"NaN", "NaN", "expected a value"},
      {"stray byte", "?", "expected a value"},
      {"vertical tab is not whitespace", "\v1", "expected a value"},
      {"short true", "tru", "bad literal"},
      {"short null", "nul", "bad literal"},
      {"misspelt false", "fals3", "bad literal"},
      {"lower-case nan", "nan", "bad literal"},
      {"exponent without digits before", "e5", "malformed number"},
      {"double sign", "--5", "malformed number"},
      {"overflow", "1e999", "malformed number"},
      {"underflow", "1e-400", "malformed number"},
      {"underflow to a subnormal", "1e-310", "malformed number"},
      {"negative overflow", "-1e999", "malformed number"},
      {"open string", "\"abc", "unterminated string"},
      {"backslash at end", "\"abc\\", "unterminated escape"},
      {"unknown escape", "\"\\x\"", "unknown escape character"},
      {"escaped single quote", "\"\\'\"", "unknown escape character"},
      {"short \\u at end", "\"\\u12\"", "truncated \\u escape"},
      {"\\u with quote as digit", "[\"\\u12\"]", "bad \\u escape"},
      {"\\u with non-hex", "\"\\u12g4\"", "bad \\u escape"},
      {"trailing comma in object", "{\"a\":1,}", "expected a key"},
      {"open object", "{", "expected a key"},
      {"unquoted key", "{a:1}", "expected a key"},
      {"missing colon", "{\"a\" 1}", "expected ':'"},
      {"key at end", "{\"a\"", "expected ':'"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected ',' or '}'"},
      {"object closed by bracket", "{\"a\":1]", "expected ',' or '}'"},
      {"unterminated object", "{\"a\":1", "unterminated object"},
      {"missing comma in array", "[1 2]", "expected ',' or ']'"},
      {"literal with tail in array", "[truex]", "expected ',' or ']'"},
      {"unterminated array", "[1", "unterminated array"},
      {"too deep", Nested(32, "1"), "JSON nested too deeply"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseError(c.input), c.want);
  }
}

TEST(JsonParseTest, AllowsThirtyTwoLevelsAndEmptyContainersAddNoDepth) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // "<parsed>" or the message
  };
  // A value is refused when 32 containers are open around it: in Nested(31, "1") the number has 31
  // and passes, in Nested(32, "1") it has 32. Nested(32, "") passes because the innermost array
  // has no element to check.
  const Case kCases[] = {
      {"31 arrays around a number", Nested(31, "1"), "<parsed>"},
      {"32 arrays, innermost empty", Nested(32, ""), "<parsed>"},
      {"32 arrays around a number", Nested(32, "1"), "JSON nested too deeply"},
      {"33 arrays, innermost empty", Nested(33, ""), "JSON nested too deeply"},
      {"31 objects around a number", NestedObjects(31, "1"), "<parsed>"},
      {"32 objects around a number", NestedObjects(32, "1"), "JSON nested too deeply"},
      {"32 objects, innermost empty", NestedObjects(31, "{}"), "<parsed>"},
      {"32 levels, innermost object empty", Nested(31, "{}"), "<parsed>"},
      // The depth check comes before the element's first byte is looked at.
      {"too deep and truncated", std::string(33, '['), "JSON nested too deeply"},
      {"deep elements after a shallow one", "[1," + Nested(31, "2") + "]",
       "JSON nested too deeply"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseError(c.input), c.want);
  }
}

TEST(JsonParseTest, ReadsNumbersTheWayStrtodDoes) {
  struct Case {
    std::string input;
    double want;
  };
  // Accepted forms go beyond the JSON grammar: a plus sign, leading zeros, no digit on one side of
  // the point. A tail strtod cannot use is dropped, so 1.2.3 reads as 1.2, whereas the x of 0x10
  // ends the number and counts as trailing data.
  const Case kCases[] = {
      {"0", 0},
      {"-0.5e1", -5},
      {"+5", 5},
      {"007", 7},
      {".5", 0.5},
      {"5.", 5},
      {"1.2.3", 1.2},
      {"1e", 1},
      {"1E+2", 100},
      {"-12.25", -12.25},
      {" 42 ", 42},
      {"1e-300", 1e-300},
      {"1.7976931348623157e308", DBL_MAX},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    const JsonValue value = MustParse(c.input);
    EXPECT_EQ(value.type, JsonType::Number);
    EXPECT_EQ(value.number, c.want);
  }
  // Twenty digits: the nearest double, not the exact integer.
  const JsonValue big = MustParse("12345678901234567890");
  // Doubles between 2^63 and 2^64 are 2048 apart, so the input lands 722 lower, on a value ending
  // in 168. The cast is unsigned because the value is above the int64_t maximum.
  EXPECT_EQ(static_cast<uint64_t>(big.number), 12345678901234567168ull);
}

TEST(JsonParseTest, DecodesStringsByteForByte) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case kCases[] = {
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"two-byte \\u", R"("\u00e9")", "\xC3\xA9"},
      {"three-byte \\u, upper case", R"("\u20AC")", "\xE2\x82\xAC"},
      {"one-byte \\u", R"("\u0041")", "A"},
      {"\\u0000 is a NUL byte", R"("a\u0000b")", std::string("a\0b", 3)},
      {"largest two-byte code", R"("\u07ff")", "\xDF\xBF"},
      {"smallest three-byte code", R"("\u0800")", "\xE0\xA0\x80"},
      {"surrogate pair stays two sequences", R"("\uD83D\uDE00")", "\xED\xA0\xBD\xED\xB8\x80"},
      {"raw TAB and LF kept", "\"a\tb\nc\"", "a\tb\nc"},
      {"raw control and NUL bytes kept", std::string("\"\x01\x1f\0\x7f\"", 6),
       std::string("\x01\x1f\0\x7f", 4)},
      {"high bytes kept, UTF-8 not checked", "\"\xff\xC3\"", "\xff\xC3"},
      {"empty", "\"\"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const JsonValue value = MustParse(c.input);
    EXPECT_EQ(value.type, JsonType::String);
    EXPECT_EQ(value.string, c.want);
  }
}

TEST(JsonParseTest, BuildsNestedValues) {
  const JsonValue value =
      MustParse(" {\"id\": 7, \"result\": [true, false, null, \"x\", {}, []], \"error\" : null} ");
  ASSERT_EQ(value.type, JsonType::Object);
  // An absent member also reads as Null, so it is this count, not the type check on "error" below,
  // that shows the member was stored.
  EXPECT_EQ(value.object.size(), 3u);
  EXPECT_EQ(value.Get("id").number, 7);
  const JsonValue& result = value.Get("result");
  ASSERT_EQ(result.type, JsonType::Array);
  ASSERT_EQ(result.array.size(), 6u);
  EXPECT_EQ(result.At(0).type, JsonType::Bool);
  EXPECT_TRUE(result.At(0).boolean);
  EXPECT_EQ(result.At(1).type, JsonType::Bool);
  EXPECT_FALSE(result.At(1).boolean);
  EXPECT_EQ(result.At(2).type, JsonType::Null);
  EXPECT_EQ(result.At(3).string, "x");
  EXPECT_EQ(result.At(4).type, JsonType::Object);
  EXPECT_TRUE(result.At(4).object.empty());
  EXPECT_EQ(result.At(5).type, JsonType::Array);
  EXPECT_TRUE(result.At(5).array.empty());
  EXPECT_EQ(value.Get("error").type, JsonType::Null);

  EXPECT_EQ(MustParse(" {} ").type, JsonType::Object);
}

TEST(JsonParseTest, ObjectKeepsLastDuplicateAndIteratesInByteOrder) {
  // The last equal key wins whatever type came before it: 1, then an object, then 2 leaves one
  // entry, the number 2.
  const JsonValue dup = MustParse(R"({"k":1,"k":{"x":[1]},"k":2})");
  ASSERT_EQ(dup.object.size(), 1u);
  EXPECT_EQ(dup.Get("k").type, JsonType::Number);
  EXPECT_EQ(dup.Get("k").number, 2);

  // Keys sort by unsigned byte value, a prefix before its extension: B is 0x42, a is 0x61, and
  // 0xc3 comes last although it would be negative as a signed char.
  const JsonValue ordered = MustParse("{\"b\":1,\"a\":2,\"\xc3\":3,\"ab\":4,\"B\":5,\"\":6}");
  std::vector<std::string> keys;
  for (const auto& [key, member] : ordered.object) keys.push_back(key);
  const std::vector<std::string> want = {"", "B", "a", "ab", "b", "\xc3"};
  EXPECT_EQ(keys, want);

  // Keys are decoded like any other string.
  EXPECT_EQ(MustParse(R"({"a\u0000b":1})").Get(std::string("a\0b", 3)).number, 1);
}

TEST(JsonValueTest, MissingMembersAndElementsReadAsTheSharedNull) {
  const JsonValue array = MustParse("[1]");
  const JsonValue empty_array = MustParse("[]");
  const JsonValue object = MustParse(R"({"a":1})");
  const JsonValue number = MustParse("3");
  // The temporary JsonValue is gone after this line, so the pointer stays usable only because the
  // null is not part of it. Comparing addresses below proves that a wrong type, a missing key and
  // an index past the end all lead to one object.
  const JsonValue* shared = &JsonValue().Get("a");
  EXPECT_EQ(shared->type, JsonType::Null);
  EXPECT_EQ(&array.Get("a"), shared);
  EXPECT_EQ(&array.At(1), shared);
  EXPECT_EQ(&empty_array.At(0), shared);
  EXPECT_EQ(&object.At(0), shared);
  EXPECT_EQ(&object.Get("b"), shared);
  EXPECT_EQ(&number.Get("a"), shared);
  EXPECT_EQ(&number.At(0), shared);
  // Chains through missing parts never fail.
  EXPECT_EQ(StringOrEmpty(object.Get("params").At(9)), "");
  EXPECT_EQ(object.At(0).Get("x").At(3).type, JsonType::Null);
}

TEST(JsonValueTest, ReadingIdiomsFallBackOnOtherTypes) {
  struct Case {
    const char* input;
    std::string string_or_empty;
    double number_or_minus_one;
    bool truthy;
  };
  // Nothing is converted between types: the string "1" is no number and gives the fallback -1.
  // Only true and a nonzero number are truthy; strings, arrays and objects are not, even with
  // content.
  const Case kCases[] = {
      {"\"s\"", "s", -1, false},    {"\"1\"", "1", -1, false}, {"0", "", 0, false},
      {"-0", "", 0, false},         {"2.5", "", 2.5, true},    {"true", "", -1, true},
      {"false", "", -1, false},     {"null", "", -1, false},   {"[1]", "", -1, false},
      {"{\"a\":1}", "", -1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    const JsonValue value = MustParse(c.input);
    EXPECT_EQ(StringOrEmpty(value), c.string_or_empty);
    EXPECT_EQ(NumberOr(value, -1), c.number_or_minus_one);
    EXPECT_EQ(Truthy(value), c.truthy);
  }
}

TEST(JsonEscapeTest, EscapesQuotesBackslashesAndControlBytesOnly) {
  EXPECT_EQ(JsonEscape("\"\\\x01\x08\x7f\xc3"), "\\\"\\\\\\u0001\\u0008\x7f\xc3");
  EXPECT_EQ(JsonEscape("\n\r\t\x0c\x1f/ a"), "\\n\\r\\t\\u000c\\u001f/ a");
  EXPECT_EQ(JsonEscape(std::string("\0", 1)), "\\u0000");
  EXPECT_EQ(JsonEscape(""), "");
}

TEST(JsonEscapeTest, ShownTextIsValidUtf8WithEveryControlEscaped) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case kCases[] = {
      {"plain", "pool.lan", "pool.lan"},
      {"what JsonEscape escapes", "\"\\\n\x1b", "\\\"\\\\\\n\\u001b"},
      {"delete", "\x7f", "\\u007f"},
      {"utf-8 kept", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"c1 controls by code point", "\xc2\x80\xc2\x9b\xc2\xa0", "\\u0080\\u009b\xc2\xa0"},
      {"stray bytes each U+FFFD", "\x9b\xff\xc0\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"truncated at end", "ok\xe2\x82", "ok\\ufffd\\ufffd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonEscapeShown(c.input), c.want);
  }
}

TEST(JsonEscapeTest, EveryByteSurvivesEscapingAndParsing) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    SCOPED_TRACE(byte);
    EXPECT_EQ(MustParse("\"" + JsonEscape(one) + "\"").string, one);
    all += one;
  }
  EXPECT_EQ(MustParse("\"" + JsonEscape(all) + "\"").string, all);
}

}  // namespace
}  // namespace kuv
