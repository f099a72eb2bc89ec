// --self-test: known-answer checks of SHA-256, byte order, targets and RandomX.
#pragma once

#include <functional>

#include "base/hex.h"

namespace kuv {

// Prints one line per check and a verdict; true when every check passed.
bool SelfTest();

// The same, with the pool prevhash rule under test supplied by the caller.
using PrevhashRule = std::function<Hash32(const Bytes& pool_bytes)>;
bool SelfTest(const PrevhashRule& prevhash_rule);

}  // namespace kuv
