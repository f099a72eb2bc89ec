// Reading UTF-8 one character at a time, for the code that shows outside text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kuv {

// The length of the well-formed UTF-8 sequence (shortest form, no surrogate, at most
// U+10FFFF) that starts at text[at], a byte of 0x80 or above, with its code point in
// `code_point`; 0 when the byte starts none.
size_t Utf8SequenceAt(std::string_view text, size_t at, uint32_t& code_point);

// A code point among the C1 controls (U+0080 to U+009F), which terminals obey like ESC.
inline bool IsC1Control(uint32_t code_point) { return code_point >= 0x80 && code_point <= 0x9f; }

}  // namespace kuv
