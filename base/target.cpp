#include "base/target.h"

#include <cmath>

namespace kuv {

namespace {

// 2^224 - 1: difficulty 1.
Target DifficultyOneTarget() {
  Target target{};
  for (int i = 4; i < 32; ++i) target[i] = 0xff;
  return target;
}

}  // namespace

Target TargetFromDifficulty(double difficulty) {
  if (!(difficulty > 0)) return DifficultyOneTarget();

  const double scaled = std::round(difficulty * 4294967296.0);
  // 18446744073709549568 is the largest double below 2^64; it and anything above saturate.
  uint64_t divisor;
  if (scaled >= 18446744073709549568.0) {
    divisor = UINT64_MAX;
  } else {
    divisor = uint64_t(scaled);
    if (divisor == 0) divisor = 1;
  }

  // Long division of 2^256 - 2^32 (seven words of ones, then a zero word), 32 bits at a time.
  // The remainder stays below the divisor, so each partial quotient fits in 32 bits.
  Target target{};
  unsigned __int128 remainder = 0;
  for (int word = 0; word < 8; ++word) {
    const uint32_t dividend_word = word < 7 ? 0xffffffffu : 0;
    const unsigned __int128 current = (remainder << 32) | dividend_word;
    const uint32_t quotient = uint32_t(current / divisor);
    remainder = current % divisor;
    target[4 * word] = uint8_t(quotient >> 24);
    target[4 * word + 1] = uint8_t(quotient >> 16);
    target[4 * word + 2] = uint8_t(quotient >> 8);
    target[4 * word + 3] = uint8_t(quotient);
  }
  return target;
}

Target TargetFromBits(uint32_t nbits) {
  Target target{};
  const int exponent = int(nbits >> 24);
  // Bit 23 is the compact form's sign; a target is never negative, so it is dropped.
  const uint32_t mantissa = nbits & 0x7fffff;
  if (exponent <= 3) {
    const uint32_t value = mantissa >> (8 * (3 - exponent));
    target[29] = uint8_t(value >> 16);
    target[30] = uint8_t(value >> 8);
    target[31] = uint8_t(value);
    return target;
  }
  const uint8_t mantissa_bytes[3] = {uint8_t(mantissa >> 16), uint8_t(mantissa >> 8),
                                     uint8_t(mantissa)};
  for (int i = 0; i < 3; ++i) {
    const int position = 32 - exponent + i;
    if (position >= 0 && position < 32) target[position] = mantissa_bytes[i];
  }
  return target;
}

bool MeetsTarget(const uint8_t* hash, const Target& target) {
  // The hash is stored least significant byte first; walk it from its end.
  for (int i = 0; i < 32; ++i) {
    const uint8_t byte = hash[31 - i];
    if (byte != target[i]) return byte < target[i];
  }
  return true;
}

double DifficultyFromBits(uint32_t nbits) {
  const uint32_t mantissa = nbits & 0x7fffff;
  if (mantissa == 0) return 0;
  int exponent = int(nbits >> 24);
  double difficulty = 65535.0 / mantissa;
  while (exponent < 29) {
    difficulty *= 256;
    ++exponent;
  }
  while (exponent > 29) {
    difficulty *= 1.0 / 256;
    --exponent;
  }
  return difficulty;
}

}  // namespace kuv
