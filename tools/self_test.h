// --self-test: known-answer checks of SHA-256, byte order, targets and RandomX.
#pragma once

namespace kuv {

// Prints one line per check and a verdict; true when every check passed.
bool SelfTest();

}  // namespace kuv
