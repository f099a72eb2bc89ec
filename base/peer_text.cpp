#include "base/peer_text.h"

namespace kuv {

std::string PeerText::Escaped() const { return EscapeForConsole(bytes_); }

size_t Utf8SequenceAt(std::string_view text, size_t at, uint32_t& code_point) {
  const auto byte = uint8_t(text[at]);
  const size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
  if (length == 0 || byte > 0xf4 || at + length > text.size()) return 0;
  code_point = length == 4 ? byte & 0x07u : length == 3 ? byte & 0x0fu : byte & 0x1fu;
  for (size_t k = 1; k < length; ++k) {
    const auto next = uint8_t(text[at + k]);
    if ((next & 0xc0) != 0x80) return 0;
    code_point = (code_point << 6) | (next & 0x3fu);
  }
  const uint32_t smallest = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
  const bool well_formed = code_point >= smallest && code_point <= 0x10ffff &&
                           !(code_point >= 0xd800 && code_point <= 0xdfff);
  return well_formed ? length : 0;
}

std::string EscapeForConsole(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape_byte = [&out](uint8_t byte) {
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  };
  for (size_t i = 0; i < text.size();) {
    const auto byte = uint8_t(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      escape_byte(byte);
    } else if (byte < 0x80) {
      out += char(byte);
    } else {
      // A sequence is kept whole when it is well formed and no C1 control; anything else
      // goes out byte by byte.
      uint32_t code_point = 0;
      const size_t length = Utf8SequenceAt(text, i, code_point);
      if (length != 0 && !IsC1Control(code_point)) {
        out.append(text, i, length);
        i += length;
        continue;
      }
      escape_byte(byte);
    }
    ++i;
  }
  return out;
}

}  // namespace kuv
