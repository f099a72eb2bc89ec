// Share and block targets: 32 bytes, most significant first.
#pragma once

#include <array>
#include <cstdint>

namespace kuv {

using Target = std::array<uint8_t, 32>;

// floor((2^256 - 2^32) / round(d * 2^32)); difficulty 1 is 2^224 - 1.
Target TargetFromDifficulty(double difficulty);
// The compact nBits form; the sign bit is masked off, never an error.
Target TargetFromBits(uint32_t nbits);
// hash in internal order; meets when its display form is <= target.
bool MeetsTarget(const uint8_t* hash, const Target& target);
// The classic network difficulty of an nBits value.
double DifficultyFromBits(uint32_t nbits);

}  // namespace kuv
