/*
 * Decodes an address into an output script in two steps: AddressToScript picks the format, and the
 * decoder for that format runs its checks before it builds the script. Text starting with the
 * network's own bech32 prefix stays on the bech32 path; the rest is tried as base58check. Text
 * that fits neither ends in ExplainUnknown, which looks only at its shape to word the refusal.
 * Refusals are thrown through Refuse, but DecodeBase58 returns false so that its caller can still
 * explain the text.
 */
#include "solo/address.h"

#include <stdexcept>

#include "base/sha256.h"

namespace kuv {
namespace {

constexpr char kBech32Charset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr char kBase58Alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr uint32_t kBech32Constant = 1;
constexpr uint32_t kBech32mConstant = 0x2bc830a3;
constexpr size_t kChecksumLength = 6;
// One version byte, a 20-byte hash and 4 checksum bytes.
constexpr size_t kBase58Length = 25;

[[noreturn]] void Refuse(const std::string& message) { throw std::runtime_error(message); }

// ASCII only: bytes above 0x7f are left alone whatever the locale.
std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

// Knows the lower-case letters only, so callers pass text that went through Lower.
int Bech32Value(char c) {
  for (int i = 0; i < 32; ++i) {
    if (kBech32Charset[i] == c) return i;
  }
  return -1;
}

int Base58Value(char c) {
  for (int i = 0; i < 58; ++i) {
    if (kBase58Alphabet[i] == c) return i;
  }
  return -1;
}

// The BCH checksum of BIP173 over the expanded human-readable part and the data values.
uint32_t Polymod(const std::string& hrp, const std::vector<uint8_t>& data) {
  static constexpr uint32_t kGenerator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                             0x2a1462b3};
  uint32_t chk = 1;
  auto step = [&chk](uint8_t value) {
    uint32_t top = chk >> 25;
    // The shift binds tighter than the xor: the low 25 bits move up by five and the new value
    // fills the gap, which keeps the state at 30 bits.
    chk = (chk & 0x1ffffff) << 5 ^ value;
    for (int i = 0; i < 5; ++i) {
      if (top >> i & 1) chk ^= kGenerator[i];
    }
  };
  // The prefix goes in as its high bits, a zero, then its low bits: "kuv" becomes 3 3 3 0 11 21
  // 22.
  for (char c : hrp) step(uint8_t(c) >> 5);
  step(0);
  for (char c : hrp) step(uint8_t(c) & 31);
  for (uint8_t value : data) step(value);
  return chk;
}

// Expects that AddressToScript has matched a prefix ending in "1", so the search for the separator
// below finds one.
Bytes DecodeBech32(const std::string& address, const std::string& lower) {
  if (address != lower && address != Upper(address)) {
    Refuse("bech32 address mixes upper and lower case");
  }
  if (lower.size() < 8 || lower.size() > 90) Refuse("bech32 address length is out of range");
  // The last "1" is the separator, because "1" is not in the data alphabet.
  size_t separator = lower.rfind('1');
  if (separator == 0 || lower.size() - separator - 1 < kChecksumLength) {
    Refuse("bech32 separator is missing or misplaced");
  }
  const std::string hrp = lower.substr(0, separator);
  std::vector<uint8_t> data;
  for (size_t i = separator + 1; i < lower.size(); ++i) {
    int value = Bech32Value(lower[i]);
    if (value < 0) Refuse(std::string("'") + lower[i] + "' is not a bech32 character");
    data.push_back(uint8_t(value));
  }
  // One value beyond the checksum is required, so that data[0] is a witness version and not a
  // checksum character.
  if (data.size() < kChecksumLength + 1) Refuse("bech32 payload is too short");

  const uint8_t version = data[0];
  // The version picks the constant, so a v0 address with a bech32m checksum is refused, and so is
  // a later version with the old one.
  const uint32_t expected = version == 0 ? kBech32Constant : kBech32mConstant;
  if (Polymod(hrp, data) != expected) {
    Refuse(
        "bech32 checksum failed -- the address is mistyped, or it is a witness version that "
        "needs the other checksum");
  }
  if (version > 16) Refuse("witness version is out of range");

  // 5-bit groups to bytes, most significant bit first; the tail is never padded up.
  Bytes program;
  uint32_t accumulator = 0;
  int bits = 0;
  // Skips the version in front and the six checksum values at the end. At most 7 bits are left
  // over before 5 more come in, so the 12-bit mask loses nothing.
  for (size_t i = 1; i + kChecksumLength < data.size(); ++i) {
    accumulator = (accumulator << 5 | data[i]) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      program.push_back(uint8_t(accumulator >> bits));
    }
  }
  // Left-over bits must be fewer than a whole group, and zero. A 32-byte program takes 52 groups,
  // or 260 bits, which leaves 4 zero bits; a 20-byte one takes 32 groups and leaves none.
  if (bits > 4 || (accumulator & ((1u << bits) - 1)) != 0) {
    Refuse("bech32 payload is not a whole number of bytes");
  }
  if (program.size() < 2 || program.size() > 40) Refuse("witness program length is invalid");
  if (version == 0 && program.size() != 20 && program.size() != 32) {
    Refuse("a witness v0 program must be 20 or 32 bytes");
  }

  Bytes script(2 + program.size());
  // Version 0 is the opcode 0x00, and versions 1 to 16 are 0x51 to 0x60. The program length, at
  // most 40, serves as its own push opcode.
  script[0] = version == 0 ? 0x00 : uint8_t(0x50 + version);
  script[1] = uint8_t(program.size());
  std::copy(program.begin(), program.end(), script.begin() + 2);
  return script;
}

// The 25 decoded bytes, or false when the text is not base58 of exactly that length.
bool DecodeBase58(const std::string& address, Bytes& out) {
  // Each leading "1" stands for a zero byte. Its value is 0, so it adds nothing to the number
  // below and has to be counted apart.
  size_t leading_ones = 0;
  while (leading_ones < address.size() && address[leading_ones] == '1') ++leading_ones;
  // Big-endian base-256 digits of the number so far, without leading zeros.
  Bytes number;
  // Multiplies the number by 58 and adds the digit, from the lowest byte up. For "21z" the number
  // goes 1, 58, 3421, and the last step stores 0x5d and inserts the carry 0x0d in front.
  for (char c : address) {
    int value = Base58Value(c);
    if (value < 0) return false;
    uint32_t carry = uint32_t(value);
    for (auto it = number.rbegin(); it != number.rend(); ++it) {
      carry += uint32_t(*it) * 58;
      *it = uint8_t(carry);
      carry >>= 8;
    }
    while (carry != 0) {
      number.insert(number.begin(), uint8_t(carry));
      carry >>= 8;
    }
    // The number never shrinks, so once it is too long the text cannot be an address;
    // stopping early keeps a very long input from costing quadratic time.
    if (number.size() + leading_ones > kBase58Length) return false;
  }
  if (number.size() + leading_ones != kBase58Length) return false;
  out.assign(leading_ones, 0);
  out.insert(out.end(), number.begin(), number.end());
  return true;
}

// Needs exactly the 25 bytes that DecodeBase58 delivers, since the offsets below are not checked
// again.
Bytes ScriptFromBase58(const Bytes& decoded, const AddressNetwork& network) {
  uint8_t digest[32];
  Sha256d(decoded.data(), 21, digest);
  for (int i = 0; i < 4; ++i) {
    if (decoded[21 + i] != digest[i]) Refuse("base58 checksum failed -- the address is mistyped");
  }
  const uint8_t version = decoded[0];
  const auto hash = decoded.begin() + 1;  // the 20-byte key or script hash
  Bytes script;
  if (version == network.p2pkh_version) {
    // OP_DUP OP_HASH160, a 20-byte push, OP_EQUALVERIFY OP_CHECKSIG; the zeros are the place for
    // the hash.
    script = {0x76, 0xa9, 0x14, 0, 0, 0, 0, 0, 0, 0, 0,    0,   0,
              0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0x88, 0xac};
    std::copy(hash, hash + 20, script.begin() + 3);
  } else if (version == network.p2sh_version) {
    script = {0xa9, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x87};
    std::copy(hash, hash + 20, script.begin() + 2);
  } else {
    // The checksum has already matched, so the text is not blamed on a typing error but on the
    // wrong network.
    Refuse("address version byte " + std::to_string(version) +
           " belongs to another network; this one uses " + std::to_string(network.p2pkh_version) +
           " and " + std::to_string(network.p2sh_version));
  }
  return script;
}

// Tests the shape only, not the checksum. On mainnet a "tkuv1..." address gets here and is
// reported as one of another chain.
[[noreturn]] void ExplainUnknown(const std::string& lower, const AddressNetwork& network) {
  size_t separator = lower.rfind('1');
  bool bech32_shaped = separator != std::string::npos && separator != 0 &&
                       lower.size() - separator - 1 >= kChecksumLength;
  for (size_t i = separator + 1; bech32_shaped && i < lower.size(); ++i) {
    if (Bech32Value(lower[i]) < 0) bech32_shaped = false;
  }
  if (!bech32_shaped) {
    Refuse("the address is neither a valid " + network.hrp +
           "1... bech32 address nor valid base58check");
  }
  const std::string prefix = lower.substr(0, separator);
  std::string chain = "another chain";
  if (prefix == "bc") {
    chain = "Bitcoin mainnet";
  } else if (prefix == "tb") {
    chain = "Bitcoin testnet";
  } else if (prefix == "bcrt") {
    chain = "Bitcoin regtest";
  } else if (prefix == "ltc") {
    chain = "Litecoin";
  }
  Refuse("that is a " + chain + " address (prefix '" + prefix + "'), not a KUV one. Expected '" +
         network.hrp + "1...'");
}

}  // namespace

AddressNetwork AddressNetworkFor(const std::string& network) {
  if (network == "testnet") return {"tkuv", 0x41, 0x80};
  if (network == "regtest") return {"kuvrt", 0x64, 0xc4};
  return {"kuv", 0x2d, 0x6b};
}

Bytes AddressToScript(const std::string& address, const AddressNetwork& network) {
  const std::string lower = Lower(address);
  const std::string bech32_prefix = network.hrp + "1";
  // A match commits to bech32 with no fallback, so a mistyped address gets the precise bech32
  // message rather than a general one.
  if (lower.size() > bech32_prefix.size() &&
      lower.compare(0, bech32_prefix.size(), bech32_prefix) == 0) {
    return DecodeBech32(address, lower);
  }
  Bytes decoded;
  // Takes the original text, because lowering the case would change base58 digits. False means
  // wrong characters or length; a bad checksum or version is refused in ScriptFromBase58.
  if (DecodeBase58(address, decoded)) return ScriptFromBase58(decoded, network);
  ExplainUnknown(lower, network);
}

}  // namespace kuv
