// SHA-256 (FIPS 180-4) and the double hash of Bitcoin's data structures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kuv {

struct Sha256 {
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t buffer[64] = {};
  uint64_t buffered = 0;
  uint64_t total = 0;

  // One compression of a 64-byte block read as 16 big-endian words.
  void Transform(const uint8_t* block);
  void Update(const uint8_t* data, size_t length);
  // Writes the 32-byte digest; the context is spent afterwards.
  void Final(uint8_t* out);
};

void Sha256Digest(const uint8_t* data, size_t length, uint8_t* out);
// SHA-256 of the SHA-256 digest.
void Sha256d(const uint8_t* data, size_t length, uint8_t* out);
// Sha256d of the 64 bytes a || b: one merkle step.
void Sha256dPair(const uint8_t* a, const uint8_t* b, uint8_t* out);

}  // namespace kuv
