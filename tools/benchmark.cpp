#include "tools/benchmark.h"

#include "app/log.h"

namespace kuv {

int Benchmark(int, bool, bool, int) {
  LogLine(Colour(kRed), "error", "the benchmark is not available yet");
  return 1;
}

}  // namespace kuv
