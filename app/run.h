// The program's spine: the command line in, one mode out.
#pragma once

namespace kuv {

// max(h, 2) - 1: one thread on machines reporting 0, 1 or 2 hardware threads.
int DefaultThreadCount(unsigned hardware_threads);
// The whole program; returns the exit status.
int Run(int argc, const char* const* argv);

}  // namespace kuv
