#include "tools/self_test.h"

#include "app/log.h"

namespace kuv {

bool SelfTest() {
  LogLine(Colour(kRed), "error", "the self-test is not available yet");
  return false;
}

}  // namespace kuv
