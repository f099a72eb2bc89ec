// JSON values, a strict recursive-descent parser and string escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/peer_text.h"

namespace kuv {

enum class JsonType : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

// Holds every kind of member at once; the ones that do not match `type` stay empty. Only
// pools and nodes send the miner JSON, so its strings are PeerText; keys are only looked up.
struct JsonValue {
  JsonType type = JsonType::Null;
  bool boolean = false;
  double number = 0;
  PeerText string;
  std::vector<JsonValue> array;
  std::map<std::string, JsonValue> object;  // byte-wise key order; the last duplicate wins

  // The member named key, or the shared immutable Null. Never throws.
  const JsonValue& Get(const std::string& key) const;
  // Element `index` of an array, or the shared immutable Null. Never throws.
  const JsonValue& At(size_t index) const;
};

// Exactly one JSON value, optionally surrounded by whitespace. On failure `error` holds
// one short message (no position) and `out` must not be used.
bool ParseJson(const std::string& text, JsonValue& out, std::string& error);

// The body of a JSON string literal for arbitrary bytes, without the quotation marks. The
// bytes come back exactly from ParseJson, as a peer expects its own text back.
std::string JsonEscape(const std::string& bytes);

// The same for text a person or another program reads (the status server's answers): the
// C1 controls and DEL are escaped as well, and each byte that is not part of well-formed
// UTF-8 becomes U+FFFD, so the document is valid UTF-8 and safe to show on a terminal.
std::string JsonEscapeShown(std::string_view text);

// The three reading idioms.
// "the string, or empty"
const PeerText& StringOrEmpty(const JsonValue& value);
// "the number, or D"
double NumberOr(const JsonValue& value, double fallback);
// Bool true, or a Number other than 0.
bool Truthy(const JsonValue& value);

}  // namespace kuv
