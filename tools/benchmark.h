// --benchmark: the hash rate of this machine, without any network.
#pragma once

namespace kuv {

// Returns the exit status: 0 when the measurement ran to the end, 1 on an engine failure.
int Benchmark(int threads, bool full_memory, bool large_pages, int seconds);

}  // namespace kuv
