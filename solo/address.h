// Payout addresses: bech32 (witness v0), bech32m (v1-16) and base58check P2PKH/P2SH, turned
// into the output script the coinbase pays to.
#pragma once

#include <cstdint>
#include <string>

#include "base/hex.h"

namespace kuv {

// The address parameters of one network.
struct AddressNetwork {
  std::string hrp;  // lower case
  uint8_t p2pkh_version = 0;
  uint8_t p2sh_version = 0;
};

// "testnet" and "regtest" get their own parameters; any other name is mainnet.
AddressNetwork AddressNetworkFor(const std::string& network);

// The output script for `address` on `network`. Every refusal is a std::runtime_error whose
// message says what is wrong (or which other chain the address belongs to).
Bytes AddressToScript(const std::string& address, const AddressNetwork& network);

}  // namespace kuv
