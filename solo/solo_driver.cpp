/*
 * Logs an error and returns 1 at once, reading no argument.
 */
#include "solo/solo_driver.h"

#include "app/log.h"

namespace kuv {

int RunSolo(const Options&, RandomXEngine&, SharedState&, int) {
  LogLine(Colour(kRed), "error", "solo mining is not available yet");
  return 1;
}

}  // namespace kuv
