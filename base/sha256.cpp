/*
 * Computes SHA-256 and double SHA-256, in one call or piece by piece through the Sha256 class.
 * Everything rests on Compress, which folds one 64-byte block into eight state words; the other
 * code cuts input into blocks and pads it. The double hashes keep the first digest as state words
 * and pass it to HashDigestState, which needs a single further block. Update and Final share the
 * buffer, its fill count and the running total, so pieces must come in message order, with Final
 * last.
 */
#include "base/sha256.h"

#include <array>
#include <cstring>

namespace kuv {

namespace {

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The padding block of a 64-byte message: 0x80, zeros, bit length 512.
constexpr std::array<uint8_t, 64> kPad64 = [] {
  std::array<uint8_t, 64> block{};
  block[0] = 0x80;
  // The length is big-endian in the last eight bytes: 512 is 0x0200, so byte 62 holds 0x02 and
  // byte 63 stays 0.
  block[62] = 0x02;
  return block;
}();

// The tail of the single block of a 32-byte message: 0x80, zeros, bit length 256.
constexpr std::array<uint8_t, 32> kPad32 = [] {
  std::array<uint8_t, 32> tail{};
  tail[0] = 0x80;
  // This array starts at byte 32 of the block, so index 30 is block byte 62; 256 is 0x0100.
  tail[30] = 0x01;
  return tail;
}();

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void WriteBE32(uint8_t* out, uint32_t value) {
  out[0] = uint8_t(value >> 24);
  out[1] = uint8_t(value >> 16);
  out[2] = uint8_t(value >> 8);
  out[3] = uint8_t(value);
}

void WriteState(const uint32_t* state, uint8_t* out) {
  for (int i = 0; i < 8; ++i) WriteBE32(out + 4 * i, state[i]);
}

// Reads the block byte by byte, so it needs no alignment and gives the same words on any byte
// order.
void Compress(uint32_t* state, const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
           uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
  }
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 =
        h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from h back to a, so each variable is read before it is overwritten; t1 and
    // t2 must be taken from the old values first.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the incoming state chains the blocks together; the sums wrap modulo 2^32, as the
  // algorithm requires.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// One-call SHA-256 leaving the chaining value in `state` (starting from the initial values).
void DigestState(const uint8_t* data, size_t length, uint32_t* state) {
  std::memcpy(state, kInitial, sizeof(kInitial));
  const size_t whole = length / 64 * 64;
  for (size_t offset = 0; offset < whole; offset += 64) Compress(state, data + offset);

  // The tail, 0x80, zeros and the bit length fill one or two final blocks.
  uint8_t last[128] = {};
  const size_t tail = length - whole;
  if (tail > 0) std::memcpy(last, data + whole, tail);
  last[tail] = 0x80;
  // The tail, the 0x80 byte and the 8 length bytes must fit: a tail of 55 fills one block exactly,
  // while 56 needs a second.
  const size_t final_size = tail < 56 ? 64 : 128;
  const uint64_t bits = uint64_t(length) * 8;
  for (int i = 0; i < 8; ++i) last[final_size - 1 - i] = uint8_t(bits >> (8 * i));
  Compress(state, last);
  if (final_size == 128) Compress(state, last + 64);
}

// SHA-256 of a 32-byte digest given as state words: a single fixed-shape block.
void HashDigestState(const uint32_t* digest_state, uint8_t* out) {
  uint8_t block[64];
  WriteState(digest_state, block);
  std::memcpy(block + 32, kPad32.data(), kPad32.size());
  uint32_t state[8];
  std::memcpy(state, kInitial, sizeof(kInitial));
  Compress(state, block);
  WriteState(state, out);
}

}  // namespace

void Sha256::Transform(const uint8_t* block) { Compress(state, block); }

void Sha256::Update(const uint8_t* data, size_t length) {
  total += length;
  if (length == 0) return;
  if (buffered > 0) {
    const size_t take = length < 64 - buffered ? length : size_t(64 - buffered);
    std::memcpy(buffer + buffered, data, take);
    buffered += take;
    data += take;
    length -= take;
    // The input is used up but the block is not full; going on would compress a half-filled
    // buffer.
    if (buffered < 64) return;
    Transform(buffer);
    buffered = 0;
  }
  // Whole blocks are compressed straight from the input, without passing through the buffer.
  while (length >= 64) {
    Transform(data);
    data += 64;
    length -= 64;
  }
  if (length > 0) std::memcpy(buffer, data, length);
  buffered = length;
}

void Sha256::Final(uint8_t* out) {
  // Taken before padding, because the Update calls below add to `total` as well.
  const uint64_t bits = total * 8;
  uint8_t padding[72] = {0x80};
  // Brings the fill to 56 modulo 64, leaving room for the length. With 10 bytes buffered it adds
  // 46; with 60 it adds 60, reaching 120. The most it adds is 64, which fits the array.
  const size_t pad_length = buffered < 56 ? 56 - buffered : 120 - buffered;
  Update(padding, pad_length);
  uint8_t length_bytes[8];
  for (int i = 0; i < 8; ++i) length_bytes[i] = uint8_t(bits >> (56 - 8 * i));
  // These 8 bytes complete the block, so this call runs the last Transform. The state is not reset
  // afterwards.
  Update(length_bytes, 8);
  WriteState(state, out);
}

void Sha256Digest(const uint8_t* data, size_t length, uint8_t* out) {
  uint32_t state[8];
  DigestState(data, length, state);
  WriteState(state, out);
}

void Sha256d(const uint8_t* data, size_t length, uint8_t* out) {
  uint32_t state[8];
  DigestState(data, length, state);
  HashDigestState(state, out);
}

// Both inputs are copied before `out` is written, so `out` may be the same memory as `a` or `b`.
void Sha256dPair(const uint8_t* a, const uint8_t* b, uint8_t* out) {
  uint8_t block[64];
  std::memcpy(block, a, 32);
  std::memcpy(block + 32, b, 32);
  uint32_t state[8];
  std::memcpy(state, kInitial, sizeof(kInitial));
  Compress(state, block);
  // The 64-byte message fills its block, so the padding takes a block of its own that is the same
  // for every pair.
  Compress(state, kPad64.data());
  HashDigestState(state, out);
}

}  // namespace kuv
