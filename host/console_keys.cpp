#include "host/console_keys.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>

namespace kuv {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The crash handlers' whole world: written before they are installed and left alone while
// they are, so a handler on any thread reads a settled copy.
int g_terminal_fd = -1;
termios g_found_modes;
struct sigaction g_previous_actions[std::size(kCrashSignals)];
// Set while a ConsoleKeys owns the statics above.
std::atomic<bool> g_claimed{false};
// Set by a crash handler: the modes found are back for good. Dying can take a while after
// the handler (a sanitizer's report symbolizes the stacks), and the thread that reads keys
// must not take the terminal again meanwhile.
std::atomic<bool> g_crashed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the crash handlers write it");

enum class Access {
  kMayUse,      // in the foreground, or not our controlling terminal: no job control applies
  kBackground,  // a read or a mode change would stop the process (SIGTTIN, SIGTTOU)
  kGone,        // hung up or closed
};

// Only async-signal-safe calls: the crash handlers ask it too.
Access TerminalAccess(int fd) {
  const pid_t foreground = tcgetpgrp(fd);
  if (foreground >= 0) return foreground == getpgrp() ? Access::kMayUse : Access::kBackground;
  // ENOTTY on a terminal: it is not this process's controlling one. A hung-up terminal
  // answers EIO.
  termios modes;
  return errno == ENOTTY && tcgetattr(fd, &modes) == 0 ? Access::kMayUse : Access::kGone;
}

// The access check comes first; this covers a move to the background between the check and
// the call (Ctrl-Z then `bg` while poll waits). With the signals blocked, the kernel fails
// such a read with EIO and lets a mode change through, rather than stopping the miner.
class HoldJobControlSignals {
 public:
  HoldJobControlSignals() {
    sigset_t job_control;
    sigemptyset(&job_control);
    sigaddset(&job_control, SIGTTIN);
    sigaddset(&job_control, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &job_control, &previous_);
  }
  ~HoldJobControlSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  HoldJobControlSignals(const HoldJobControlSignals&) = delete;
  HoldJobControlSignals& operator=(const HoldJobControlSignals&) = delete;

 private:
  sigset_t previous_;
};

void RestoreOnCrash(int signal_number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  g_crashed.store(true);
  // In the background the modes are the shell's.
  if (TerminalAccess(g_terminal_fd) == Access::kMayUse) {
    tcsetattr(g_terminal_fd, TCSANOW, &g_found_modes);
  }
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    if (kCrashSignals[i] == signal_number)
      sigaction(signal_number, &g_previous_actions[i], nullptr);
  }
  // A fault comes back when its instruction runs again on return, now to the previous action
  // (a sanitizer's report, or the default core dump). A signal sent by kill, raise or abort
  // would not: it is sent again, and stays pending until this handler returns.
  if (info == nullptr || info->si_code <= 0) raise(signal_number);
  errno = saved_errno;
}

void InstallCrashHandlers() {
  struct sigaction action {};
  action.sa_sigaction = RestoreOnCrash;
  // SA_ONSTACK: a stack overflow can only be handled on the alternate stack, where a thread
  // has one (the sanitizers set one up).
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTTIN);
  sigaddset(&action.sa_mask, SIGTTOU);
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    sigaction(kCrashSignals[i], &action, &g_previous_actions[i]);
  }
}

void RemoveCrashHandlers() {
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    struct sigaction now {};
    sigaction(kCrashSignals[i], nullptr, &now);
    // A handler someone installed over ours since is theirs to keep.
    if ((now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == RestoreOnCrash) {
      sigaction(kCrashSignals[i], &g_previous_actions[i], nullptr);
    }
  }
}

bool InKeyModes(const termios& modes) {
  return (modes.c_lflag & (ICANON | ECHO)) == 0 && modes.c_cc[VMIN] == 1 && modes.c_cc[VTIME] == 0;
}

void Sleep(int timeout_ms) { std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms)); }

}  // namespace

ConsoleKeys::ConsoleKeys(int fd) : fd_(fd) {
  if (!isatty(fd_)) return;
  if (g_claimed.exchange(true)) return;
  claimed_ = true;
  active_ = true;
  // Started in the background (`kuv-miner &`), the terminal is taken at the first Next in the
  // foreground; the modes found now would be the shell's line editor's.
  const Access access = TerminalAccess(fd_);
  if (access == Access::kGone || (access == Access::kMayUse && !TakeTerminal())) Release();
}

ConsoleKeys::~ConsoleKeys() { Release(); }

char ConsoleKeys::Next(int timeout_ms) {
  // A negative time-out would be poll's "forever" and hold the caller's loop.
  timeout_ms = std::max(timeout_ms, 0);
  if (!active_) {
    Sleep(timeout_ms);
    return 0;
  }
  switch (TerminalAccess(fd_)) {
    case Access::kGone:
      Release();
      return 0;
    case Access::kBackground:
      // Not poll: it would report the input meant for the shell, and the loop would spin.
      Sleep(timeout_ms);
      return 0;
    case Access::kMayUse:
      break;
  }
  if (!(taken_ ? EnsureKeyModes() : TakeTerminal())) {
    Release();
    return 0;
  }

  pollfd ready{fd_, POLLIN, 0};
  const int count = poll(&ready, 1, timeout_ms);
  if (count < 0) {
    if (errno != EINTR && errno != EAGAIN) Release();
    return 0;
  }
  if (count == 0) return 0;
  if ((ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    Release();
    return 0;
  }
  // Sent to the background while poll waited, the byte is the shell's.
  const Access access = TerminalAccess(fd_);
  if (access != Access::kMayUse) {
    if (access == Access::kGone) Release();
    return 0;
  }
  char key = 0;
  ssize_t got;
  {
    const HoldJobControlSignals hold;
    got = read(fd_, &key, 1);
  }
  if (got == 1) return key;
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (got < 0 && errno == EIO && TerminalAccess(fd_) == Access::kBackground) return 0;
  // In non-canonical mode end of file is the terminal hanging up, not Ctrl-D.
  Release();
  return 0;
}

bool ConsoleKeys::TakeTerminal() {
  termios found;
  if (tcgetattr(fd_, &found) != 0) return false;
  // The saved modes before the handlers that restore them, the handlers before the change.
  g_terminal_fd = fd_;
  g_found_modes = found;
  InstallCrashHandlers();
  taken_ = true;
  return EnsureKeyModes();
}

// Puts the key modes back where they are missing: after Ctrl-Z and `fg`, the shell may have
// set its own. Based on the modes now, so that only the bits keys need are changed.
bool ConsoleKeys::EnsureKeyModes() {
  if (g_crashed.load()) return true;  // the modes found stay, whatever the keys want
  termios modes;
  if (tcgetattr(fd_, &modes) != 0) return false;
  if (InKeyModes(modes)) return true;
  modes.c_lflag &= ~tcflag_t(ICANON | ECHO);
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  const HoldJobControlSignals hold;
  return tcsetattr(fd_, TCSANOW, &modes) == 0;
}

void ConsoleKeys::Release() {
  if (taken_) {
    // The modes first, then the handlers: a crash in between restores them once more.
    if (TerminalAccess(fd_) == Access::kMayUse) {
      const HoldJobControlSignals hold;
      tcsetattr(fd_, TCSANOW, &g_found_modes);
    }
    RemoveCrashHandlers();
    taken_ = false;
  }
  if (claimed_) {
    g_claimed.store(false);
    claimed_ = false;
  }
  active_ = false;
}

}  // namespace kuv
