// Fuzzes ParseJson. Besides the sanitizers' checks it verifies that a failure carries one
// of the parser's messages, that every decoded string, keys included, survives JsonEscape
// followed by parsing it back as a string literal, and that both ways of showing it (on the
// console, in the status server's JSON) leave nothing a terminal obeys.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "base/json.h"
#include "base/peer_text.h"

namespace {

const std::set<std::string>& KnownMessages() {
  static const std::set<std::string> messages = {
      "unexpected end of input",
      "trailing data after the JSON value",
      "expected a value",
      "bad literal",
      "malformed number",
      "JSON nested too deeply",
      "unterminated string",
      "unterminated escape",
      "unknown escape character",
      "truncated \\u escape",
      "bad \\u escape",
      "expected a key",
      "expected ':'",
      "expected ',' or '}'",
      "unterminated object",
      "expected ',' or ']'",
      "unterminated array",
  };
  return messages;
}

void CheckRoundTrip(const std::string& bytes) {
  kuv::JsonValue parsed;
  std::string error;
  if (!kuv::ParseJson("\"" + kuv::JsonEscape(bytes) + "\"", parsed, error)) {
    std::fprintf(stderr, "escaped string does not parse: %s\n", error.c_str());
    std::abort();
  }
  if (parsed.type != kuv::JsonType::String || parsed.string != bytes) {
    std::fprintf(stderr, "escaped string parses to different bytes\n");
    std::abort();
  }
}

// Console-safe text is what escaping leaves unchanged.
void CheckShown(const std::string& bytes) {
  const std::string console = kuv::EscapeForConsole(bytes);
  const std::string json = kuv::JsonEscapeShown(bytes);
  kuv::JsonValue parsed;
  std::string error;
  if (kuv::EscapeForConsole(console) != console || kuv::EscapeForConsole(json) != json ||
      !kuv::ParseJson("\"" + json + "\"", parsed, error)) {
    std::fprintf(stderr, "a string shown unsafely\n");
    std::abort();
  }
}

void CheckStrings(const kuv::JsonValue& value) {
  switch (value.type) {
    case kuv::JsonType::String:
      CheckRoundTrip(value.string.raw());
      CheckShown(value.string.raw());
      break;
    case kuv::JsonType::Array:
      for (const auto& element : value.array) CheckStrings(element);
      break;
    case kuv::JsonType::Object:
      for (const auto& [key, member] : value.object) {
        CheckRoundTrip(key);
        CheckStrings(member);
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kuv::JsonValue value;
  std::string error;
  if (kuv::ParseJson(text, value, error)) {
    CheckStrings(value);
  } else if (KnownMessages().count(error) == 0) {
    std::fprintf(stderr, "unknown parse error message: '%s'\n", error.c_str());
    std::abort();
  }
  return 0;
}
