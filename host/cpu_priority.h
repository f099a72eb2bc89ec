// How the hashing threads share the CPU with the other programs of the machine.
#pragma once

#include <string>

namespace kuv {

enum class CpuPriority { kIdle, kNormal };

// "idle" or "normal", as --cpu-priority takes it.
const char* CpuPriorityName(CpuPriority priority);
// The priority --cpu-priority names; false for any other text.
bool ParseCpuPriority(const std::string& text, CpuPriority& priority);

// kIdle puts the calling thread in the idle scheduling class (SCHED_IDLE on Linux): any
// other runnable thread of the machine takes the CPU first. kNormal leaves the thread as it
// is. False with the reason when the kernel refused.
bool ApplyToThisThread(CpuPriority priority, std::string& error);

// The kernel shares the CPU between sessions (its autogroups: a terminal, a service) before
// it looks at the classes of their threads, so idle threads alone would still take half of
// the CPU from a busy program started in another terminal. While it lives, an
// IdleSessionGroup lowers the autogroup of this process to nice 19, and on the way out puts
// back the value it found, unless another program set a different one meanwhile. Where the
// kernel has no autogroups, or this one is already at 19, it does nothing.
class IdleSessionGroup {
 public:
  IdleSessionGroup();
  ~IdleSessionGroup();
  IdleSessionGroup(const IdleSessionGroup&) = delete;
  IdleSessionGroup& operator=(const IdleSessionGroup&) = delete;

  // Whether the group was lowered, so that leaving puts it back.
  bool lowered() const { return restore_nice_ >= -20; }

 private:
  int restore_nice_ = -100;  // below -20: nothing to put back
};

// The nice value of the autogroup line of /proc/<pid>/autogroup ("/autogroup-42 nice 0");
// false when the text holds none.
bool ParseAutogroupNice(const std::string& text, int& nice);

}  // namespace kuv
