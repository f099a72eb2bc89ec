/*
 * Turns JSON text into a tree of JsonValue, looks members up in that tree, and escapes text for
 * output. ParseJson runs one JsonParser over the document: ParseValue looks at the next byte and
 * picks the string, number, array or object routine, and the last two call back into it one level
 * deeper. The position only moves forward, and the first error unwinds the whole descent. Get and
 * At answer a miss with one shared Null, so lookups can be chained without checks. The two
 * escapers share one ASCII table and differ in how they treat bytes from 0x7f up.
 */
#include "base/json.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/utf8.h"

namespace kuv {

// Elements are moved, never copied, when a vector of values grows; a copying move would
// make every reallocation copy whole subtrees.
static_assert(std::is_nothrow_move_constructible_v<JsonValue>);

namespace {

// Bounds the recursion, and so the stack, whatever the input nests. The outermost value has depth
// 1, so 32 nested arrays parse if the innermost is empty; a number inside it would be at depth 33
// and fails.
constexpr int kMaxDepth = 32;

const JsonValue& SharedNull() {
  static const JsonValue null_value;  // one-time initialisation is thread-safe
  return null_value;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decides which bytes are gathered into a number token. Letters other than e and E stay out, so
// strtod never sees its hexadecimal, "inf" or "nan" forms: of "0x10" only "0" is taken, and the x
// is left for the caller to refuse.
bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Handles codes up to 0xFFFF, the most that four hex digits can give, so three bytes are enough.
// For example 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The cursor over the whole document. Every Parse* returns false after storing the first
// error; callers stop at once.
struct JsonParser {
  explicit JsonParser(const std::string& document) : text(document) {}

  // A reference, not a copy: the document must outlive the parser.
  const std::string& text;
  size_t pos = 0;
  std::string error;

  bool AtEnd() const { return pos >= text.size(); }
  // Has no bounds check of its own; callers test AtEnd() first.
  char Peek() const { return text[pos]; }

  void SkipSpace() {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
  }

  bool Fail(const char* message) {
    error = message;
    return false;
  }

  bool ParseValue(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return Fail("JSON nested too deeply");
    SkipSpace();
    if (AtEnd()) return Fail("unexpected end of input");
    switch (Peek()) {
      case '"': {
        ++pos;
        out.type = JsonType::String;
        // Collected in a plain string first, because a PeerText cannot be appended to once it is
        // built.
        std::string bytes;
        if (!ParseString(bytes)) return false;
        out.string = PeerText(std::move(bytes));
        return true;
      }
      case '[':
        ++pos;
        return ParseArray(out, depth);
      case '{':
        ++pos;
        return ParseObject(out, depth);
      case 't':
        if (!ConsumeLiteral("true")) return false;
        out.type = JsonType::Bool;
        out.boolean = true;
        return true;
      case 'f':
        if (!ConsumeLiteral("false")) return false;
        out.type = JsonType::Bool;
        out.boolean = false;
        return true;
      case 'n':
        if (!ConsumeLiteral("null")) return false;
        out.type = JsonType::Null;
        return true;
      default:
        // Stray punctuation such as '}' also lands here and is reported as "expected a value".
        return ParseNumber(out);
    }
  }

  bool ConsumeLiteral(std::string_view literal) {
    // compare() stops at the end of the text, so a cut-off "tru" is unequal and nothing is read
    // past the end. The byte after the literal is left to the caller: in "truex" the x fails
    // there.
    if (text.compare(pos, literal.size(), literal) != 0) return Fail("bad literal");
    pos += literal.size();
    return true;
  }

  bool ParseNumber(JsonValue& out) {
    const size_t start = pos;
    if (Peek() == '+' || Peek() == '-') ++pos;
    bool has_digit = false;
    while (pos < text.size() && IsNumberByte(text[pos])) {
      if (text[pos] >= '0' && text[pos] <= '9') has_digit = true;
      ++pos;
    }
    // Catches both an empty token and one made up of signs, dots and exponent letters.
    if (!has_digit) return Fail("expected a value");
    // strtod needs a terminated token; the text itself may continue with more number bytes.
    const std::string token = text.substr(start, pos - start);
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old ERANGE would otherwise
    // fail a good number.
    errno = 0;
    const double value = std::strtod(token.c_str(), &end);
    // ERANGE refuses a value such as 1e999 instead of storing infinity.
    if (end == token.c_str() || errno == ERANGE) return Fail("malformed number");
    out.type = JsonType::Number;
    out.number = value;
    return true;
  }

  // The opening quotation mark has been consumed.
  bool ParseString(std::string& out) {
    while (true) {
      // Copy runs of plain bytes in one step.
      const size_t run_start = pos;
      while (pos < text.size() && text[pos] != '"' && text[pos] != '\\') ++pos;
      out.append(text, run_start, pos - run_start);
      if (AtEnd()) return Fail("unterminated string");
      if (text[pos] == '"') {
        ++pos;
        return true;
      }
      ++pos;  // the backslash
      if (AtEnd()) return Fail("unterminated escape");
      const char selector = text[pos++];
      switch (selector) {
        case '"':
        case '/':
        case '\\':
          out += selector;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // pos is at most text.size() here, so the subtraction cannot wrap.
          if (text.size() - pos < 4) return Fail("truncated \\u escape");
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            const int digit = HexDigitValue(text[pos + i]);
            if (digit < 0) return Fail("bad \\u escape");
            code = code << 4 | static_cast<unsigned>(digit);
          }
          pos += 4;
          // Each escape stands alone: the halves of a surrogate pair stay two sequences.
          AppendUtf8(out, code);
          break;
        }
        default:
          return Fail("unknown escape character");
      }
    }
  }

  // The '[' has been consumed.
  bool ParseArray(JsonValue& out, int depth) {
    out.type = JsonType::Array;
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos;
      return true;
    }
    while (true) {
      // Parsed in place so that no subtree is ever copied.
      out.array.emplace_back();
      // The reference from back() stays valid during the call, since the recursion appends to the
      // new element's own array and not to this one.
      if (!ParseValue(out.array.back(), depth + 1)) return false;
      SkipSpace();
      if (AtEnd()) return Fail("unterminated array");
      const char c = text[pos++];
      if (c == ']') return true;
      // After a comma the loop demands another value, so "[1,]" fails with "expected a value".
      if (c != ',') return Fail("expected ',' or ']'");
    }
  }

  // The '{' has been consumed.
  bool ParseObject(JsonValue& out, int depth) {
    out.type = JsonType::Object;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos;
      return true;
    }
    while (true) {
      SkipSpace();
      // Also refuses a trailing comma, as '}' is no opening quotation mark.
      if (AtEnd() || Peek() != '"') return Fail("expected a key");
      ++pos;
      std::string key;
      if (!ParseString(key)) return false;
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Fail("expected ':'");
      ++pos;
      // A fresh value for each member. Parsing straight into the map entry would let a repeated
      // key append to the earlier array: {"a":[1],"a":[2]} would give [1,2] instead of [2].
      JsonValue member;
      if (!ParseValue(member, depth + 1)) return false;
      out.object.insert_or_assign(std::move(key), std::move(member));  // last duplicate wins
      SkipSpace();
      if (AtEnd()) return Fail("unterminated object");
      const char c = text[pos++];
      if (c == '}') return true;
      if (c != ',') return Fail("expected ',' or '}'");
    }
  }
};

}  // namespace

// The reference points into this tree, so it lasts only as long as the member does; the Null lasts
// for the whole program.
const JsonValue& JsonValue::Get(const std::string& key) const {
  if (type != JsonType::Object) return SharedNull();
  const auto it = object.find(key);
  return it == object.end() ? SharedNull() : it->second;
}

const JsonValue& JsonValue::At(size_t index) const {
  if (type != JsonType::Array || index >= array.size()) return SharedNull();
  return array[index];
}

// Pass a fresh `out`: elements and members are added to what it already holds. `error` is left
// untouched on success.
bool ParseJson(const std::string& text, JsonValue& out, std::string& error) {
  JsonParser parser{text};
  parser.SkipSpace();
  if (parser.AtEnd()) {
    error = "unexpected end of input";
    return false;
  }
  if (!parser.ParseValue(out, 1)) {
    error = std::move(parser.error);
    return false;
  }
  parser.SkipSpace();
  if (!parser.AtEnd()) {
    error = "trailing data after the JSON value";
    return false;
  }
  return true;
}

namespace {

// Appends "\u" and four hex digits.
void AppendUnicodeEscape(std::string& out, uint32_t code_point) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code_point >> shift) & 0x0F];
}

// The escape of a byte below 0x80 that a JSON string cannot hold as it is, or false.
bool AppendAsciiEscape(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      // The cast matters where char is signed: bytes from 0x80 up would be negative, count as
      // controls and be escaped, while JsonEscape relies on them passing through unchanged.
      if (static_cast<unsigned char>(c) >= 0x20) return false;
      AppendUnicodeEscape(out, static_cast<unsigned char>(c));
      return true;
  }
}

}  // namespace

std::string JsonEscape(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (const char c : bytes) {
    if (!AppendAsciiEscape(out, c)) out += c;
  }
  return out;
}

std::string JsonEscapeShown(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    uint32_t code_point = static_cast<unsigned char>(text[i]);
    const size_t length = code_point < 0x80 ? 1 : Utf8SequenceAt(text, i, code_point);
    if (length == 0) {
      AppendUnicodeEscape(out, 0xFFFD);  // a byte of no well-formed sequence
      ++i;
      continue;
    }
    if (code_point == 0x7f || IsC1Control(code_point)) {
      AppendUnicodeEscape(out, code_point);
    } else if (code_point >= 0x80 || !AppendAsciiEscape(out, text[i])) {
      // Copies a whole multi-byte sequence, or an ASCII byte that needed no escape. When
      // AppendAsciiEscape returned true, the escape is already in `out`.
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

const PeerText& StringOrEmpty(const JsonValue& value) {
  // Static, so that the returned reference stays valid after the call.
  static const PeerText empty;
  return value.type == JsonType::String ? value.string : empty;
}

double NumberOr(const JsonValue& value, double fallback) {
  return value.type == JsonType::Number ? value.number : fallback;
}

// Strings, arrays and objects count as false, even the string "true".
bool Truthy(const JsonValue& value) {
  return (value.type == JsonType::Bool && value.boolean) ||
         (value.type == JsonType::Number && value.number != 0);
}

}  // namespace kuv
