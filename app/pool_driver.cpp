#include "app/pool_driver.h"

#include "app/log.h"

namespace kuv {

int RunPool(const Options&, RandomXEngine&, SharedState&, int) {
  LogLine(Colour(kRed), "error", "pool mining is not available yet");
  return 1;
}

}  // namespace kuv
