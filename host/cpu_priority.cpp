#include "host/cpu_priority.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/numbers.h"

namespace kuv {
namespace {

constexpr const char* kAutogroupPath = "/proc/self/autogroup";
constexpr int kLowestNice = 19;
// The kernel takes one autogroup change a tenth of a second from an unprivileged process
// (EAGAIN otherwise), counting every process's changes; a few tries ride that out.
constexpr int kAutogroupTries = 5;
constexpr auto kAutogroupRetryPause = std::chrono::milliseconds(110);

bool ReadAutogroupNice(int& nice) {
  const int fd = open(kAutogroupPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[128];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  return ParseAutogroupNice(std::string(text, size_t(got)), nice);
}

bool WriteAutogroupNice(int nice) {
  const std::string text = std::to_string(nice);
  for (int attempt = 0; attempt < kAutogroupTries; ++attempt) {
    const int fd = open(kAutogroupPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t wrote = write(fd, text.data(), text.size());
    const int error_number = errno;
    close(fd);
    if (wrote == ssize_t(text.size())) return true;
    if (wrote >= 0 || error_number != EAGAIN) return false;
    std::this_thread::sleep_for(kAutogroupRetryPause);
  }
  return false;
}

}  // namespace

const char* CpuPriorityName(CpuPriority priority) {
  return priority == CpuPriority::kIdle ? "idle" : "normal";
}

bool ParseCpuPriority(const std::string& text, CpuPriority& priority) {
  if (text == "idle") {
    priority = CpuPriority::kIdle;
  } else if (text == "normal") {
    priority = CpuPriority::kNormal;
  } else {
    return false;
  }
  return true;
}

bool ApplyToThisThread(CpuPriority priority, std::string& error) {
  if (priority == CpuPriority::kNormal) return true;
  sched_param param{};
  param.sched_priority = 0;
  // Pid 0 is the calling thread: the policy is a thread's own, not the process's.
  if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

bool ParseAutogroupNice(const std::string& text, int& nice) {
  const size_t at = text.find(" nice ");
  if (at == std::string::npos) return false;
  const std::string number = text.substr(at + 6);
  if (number.empty() || (number[0] != '-' && (number[0] < '0' || number[0] > '9'))) return false;
  const long long value = LeadingIntegerOr(number.c_str(), 100);
  if (value < -20 || value > kLowestNice) return false;
  nice = int(value);
  return true;
}

IdleSessionGroup::IdleSessionGroup() {
  int nice = 0;
  if (!ReadAutogroupNice(nice) || nice >= kLowestNice) return;
  if (WriteAutogroupNice(kLowestNice)) restore_nice_ = nice;
}

IdleSessionGroup::~IdleSessionGroup() {
  if (!lowered()) return;
  int nice = 0;
  // Someone else's setting since is theirs to keep.
  if (ReadAutogroupNice(nice) && nice == kLowestNice) WriteAutogroupNice(restore_nice_);
}

}  // namespace kuv
