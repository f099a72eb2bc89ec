// Fuzzes AddressToScript on the three networks. A decoded address must give one of the five
// script shapes the coinbase can pay to; a refusal must be a std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "solo/address.h"

namespace {

bool IsPayoutScript(const kuv::Bytes& s) {
  const size_t n = s.size();
  if (n == 22 && s[0] == 0x00 && s[1] == 0x14) return true;
  if (n == 34 && s[0] == 0x00 && s[1] == 0x20) return true;
  if (n >= 4 && s[0] >= 0x51 && s[0] <= 0x60 && s[1] >= 2 && s[1] <= 40 && n == 2u + s[1]) {
    return true;
  }
  if (n == 25 && s[0] == 0x76 && s[1] == 0xa9 && s[2] == 0x14 && s[23] == 0x88 && s[24] == 0xac) {
    return true;
  }
  return n == 23 && s[0] == 0xa9 && s[1] == 0x14 && s[22] == 0x87;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string address(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"mainnet", "testnet", "regtest"}) {
    try {
      kuv::Bytes script = kuv::AddressToScript(address, kuv::AddressNetworkFor(name));
      if (!IsPayoutScript(script)) {
        std::fprintf(stderr, "unexpected script shape on %s (%zu bytes)\n", name, script.size());
        std::abort();
      }
    } catch (const std::runtime_error& error) {
      if (std::string(error.what()).empty()) std::abort();
    } catch (...) {
      std::fprintf(stderr, "an exception other than std::runtime_error on %s\n", name);
      std::abort();
    }
  }
  return 0;
}
