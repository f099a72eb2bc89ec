#include "base/peer_text.h"

#include "base/utf8.h"

namespace kuv {

std::string PeerText::Escaped() const { return EscapeForConsole(bytes_); }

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
