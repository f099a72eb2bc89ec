// The hashing threads of both mining modes, at the priority the user chose.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "host/cpu_priority.h"

namespace kuv {

class RandomXEngine;
struct SharedState;

// Starts `threads` workers, each of which first takes `priority` for itself; only they do,
// so the threads that talk to the pool or node and serve the status keep the normal one.
// The first refusal by the kernel is logged, once; the workers then hash at the priority
// they have.
std::vector<std::thread> StartHashingThreads(int threads, CpuPriority priority,
                                             RandomXEngine& engine, SharedState& shared);

// The start-up summary's line: "threads  2 of 2 cores, idle priority".
std::string ThreadsLine(int threads, int cores, CpuPriority priority);

}  // namespace kuv
