/*
 * Turns bytes into lowercase hex and back, and appends variable-length integers to a byte buffer.
 * Both parsers take digits of either case in pairs; on bad input one returns false, the other
 * throws a message. No state is kept between calls.
 */
#include "base/hex.h"

#include <stdexcept>

#include "base/peer_text.h"

namespace kuv {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// -1 for a character that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ToHex(const uint8_t* data, size_t count) {
  std::string text(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return text;
}

std::string HashToHex(const uint8_t* hash) { return ToHex(hash, 32); }

// Writes the last byte first, through a reversed copy, so the caller's 32 bytes stay as they are.
std::string DisplayHex(const uint8_t* hash) {
  uint8_t reversed[32];
  for (int i = 0; i < 32; ++i) reversed[i] = hash[31 - i];
  return HashToHex(reversed);
}

// An odd length leaves `out` untouched; a bad digit leaves it holding the bytes decoded before it.
bool TryParseHex(const std::string& text, Bytes& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(uint8_t(high * 16 + low));
  }
  return true;
}

Bytes ParseHex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::runtime_error("hex string has an odd length");
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    // Tested before the second digit is read, so the error names the leftmost bad character.
    if (high < 0) throw std::runtime_error("'" + EscapeForConsole(text.substr(i, 1)) + "' is not hex");
    const int low = HexValue(text[i + 1]);
    if (low < 0) throw std::runtime_error("'" + EscapeForConsole(text.substr(i + 1, 1)) + "' is not hex");
    out.push_back(uint8_t(high * 16 + low));
  }
  return out;
}

void WriteCompactSize(Bytes& out, uint64_t n) {
  int width;
  if (n <= 252) {
    out.push_back(uint8_t(n));
    return;
  } else if (n <= 0xffff) {
    out.push_back(0xfd);
    width = 2;
  } else if (n <= 0xffffffffULL) {
    out.push_back(0xfe);
    width = 4;
  } else {
    out.push_back(0xff);
    width = 8;
  }
  // Low byte first: 253 becomes fd fd 00, and 0x1234 becomes fd 34 12.
  for (int i = 0; i < width; ++i) out.push_back(uint8_t(n >> (8 * i)));
}

}  // namespace kuv
