// Byte vectors, hex text and Bitcoin's compact-size count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/peer_text.h"

namespace kuv {

using Bytes = std::vector<uint8_t>;
// A 32-byte hash in the order the hash function produced it (internal order).
using Hash32 = std::array<uint8_t, 32>;

// Lower-case hex of `count` bytes, in the given order.
std::string ToHex(const uint8_t* data, size_t count);
inline std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

// Hex of exactly 32 bytes, not reversed.
std::string HashToHex(const uint8_t* hash);

// A hash as a person reads it: reversed (most significant byte first), then hex.
std::string DisplayHex(const uint8_t* hash);

// Non-throwing decoder for pool input: false on odd length or a non-hex digit.
bool TryParseHex(const std::string& text, Bytes& out);
inline bool TryParseHex(const PeerText& text, Bytes& out) { return TryParseHex(text.raw(), out); }

// Throwing decoder for node input: std::runtime_error with the user-facing message, which
// shows an offending character escaped.
Bytes ParseHex(const std::string& text);
inline Bytes ParseHex(const PeerText& text) { return ParseHex(text.raw()); }

// Appends n in Bitcoin's compact-size form.
void WriteCompactSize(Bytes& out, uint64_t n);

// Little-endian 32-bit store and load.
inline void WriteLE32(uint8_t* out, uint32_t value) {
  out[0] = uint8_t(value);
  out[1] = uint8_t(value >> 8);
  out[2] = uint8_t(value >> 16);
  out[3] = uint8_t(value >> 24);
}
inline uint32_t ReadBE32(const uint8_t* in) {
  return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | uint32_t(in[3]);
}

}  // namespace kuv
