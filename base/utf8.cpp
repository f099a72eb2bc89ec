/*
 * Decodes one multi-byte UTF-8 sequence by taking its length from the lead byte, folding in six
 * bits per continuation byte, and only then checking the value.
 */
#include "base/utf8.h"

namespace kuv {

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
  // The lead byte alone lets some overlong forms through: e0 80 80 decodes to 0, below 0x800, and
  // is refused here.
  const uint32_t smallest = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
  const bool well_formed = code_point >= smallest && code_point <= 0x10ffff &&
                           !(code_point >= 0xd800 && code_point <= 0xdfff);
  return well_formed ? length : 0;
}

}  // namespace kuv
