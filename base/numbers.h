// Numbers read from text a user or a peer wrote, and doubles narrowed to integers.
#pragma once

#include <cstdint>

namespace kuv {

// The C library's leading-integer reading (strtoll, base 10): blanks skipped, an optional
// sign, then digits up to the first non-digit; the rest is ignored. Values beyond the int64
// range saturate. `fallback` when `text` is null or holds no digits.
int64_t LeadingIntegerOr(const char* text, int64_t fallback);

// As LeadingIntegerOr, but anything below 1 (0, negatives, no digits) also gives `fallback`.
int64_t PositiveIntegerOr(const char* text, int64_t fallback);

// A double truncated toward zero to 64 bits; values beyond the range saturate, NaN gives 0.
int64_t TruncateToInt64(double value);

}  // namespace kuv
