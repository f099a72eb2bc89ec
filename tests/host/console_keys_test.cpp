#include "host/console_keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kuv {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

termios ModesOf(int fd) {
  termios modes{};
  tcgetattr(fd, &modes);
  return modes;
}

bool InKeyModes(const termios& modes) {
  return (modes.c_lflag & (ICANON | ECHO)) == 0 && modes.c_cc[VMIN] == 1 && modes.c_cc[VTIME] == 0;
}

testing::AssertionResult SameModes(const termios& want, const termios& got) {
  struct Field {
    const char* name;
    tcflag_t want, got;
  };
  const Field fields[] = {{"c_iflag", want.c_iflag, got.c_iflag},
                          {"c_oflag", want.c_oflag, got.c_oflag},
                          {"c_cflag", want.c_cflag, got.c_cflag},
                          {"c_lflag", want.c_lflag, got.c_lflag}};
  for (const Field& field : fields) {
    if (field.want != field.got) {
      return testing::AssertionFailure()
             << field.name << " is " << std::hex << field.got << ", was " << field.want;
    }
  }
  for (size_t i = 0; i < NCCS; ++i) {
    if (want.c_cc[i] != got.c_cc[i]) {
      return testing::AssertionFailure()
             << "c_cc[" << i << "] is " << int(got.c_cc[i]) << ", was " << int(want.c_cc[i]);
    }
  }
  if (cfgetispeed(&want) != cfgetispeed(&got) || cfgetospeed(&want) != cfgetospeed(&got)) {
    return testing::AssertionFailure() << "the speeds changed";
  }
  return testing::AssertionSuccess();
}

// Each crash signal's handler, as sigaction reports it.
std::array<void*, std::size(kCrashSignals)> CrashActions() {
  std::array<void*, std::size(kCrashSignals)> handlers{};
  for (size_t i = 0; i < handlers.size(); ++i) {
    struct sigaction action {};
    sigaction(kCrashSignals[i], nullptr, &action);
    handlers[i] = reinterpret_cast<void*>(action.sa_sigaction);
  }
  return handlers;
}

std::string Exited(int code) { return "exited " + std::to_string(code); }
std::string KilledBy(int signal_number) {
  return "killed by signal " + std::to_string(signal_number) + " (" + strsignal(signal_number) +
         ")";
}
std::string Describe(int status) {
  if (WIFEXITED(status)) return Exited(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return KilledBy(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// A child's way out when a check fails: the parent prints its stderr with the test.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  _exit(1);
}

// Runs `body` in a child process that ends with its value, and returns the wait status. The
// alarm is the ceiling for a child that hangs; the crashes leave no core files behind.
int StatusOfChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    _exit(body());
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Written to `fd`, the bytes that come back out of `master` up to the first newline.
std::string Echoed(int master, int fd, const std::string& text) {
  EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  std::string out;
  while (out.empty() || out.back() != '\n') {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) break;
    char byte;
    if (read(master, &byte, 1) != 1) break;
    out += byte;
  }
  return out;
}

struct NonTerminal {
  const char* name;
  int (*open)(std::vector<int>& to_close);
  std::string left_unread;
};

int PipeHoldingAKey(std::vector<int>& to_close) {
  int ends[2];
  if (pipe(ends) != 0 || write(ends[1], "p", 1) != 1) return -1;
  to_close = {ends[0], ends[1]};
  return ends[0];
}

int DevNull(std::vector<int>& to_close) {
  const int fd = open("/dev/null", O_RDONLY);
  to_close = {fd};
  return fd;
}

int FileHoldingAKey(std::vector<int>& to_close) {
  char path[] = "/tmp/kuv-console-keys-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  unlink(path);
  to_close = {fd};
  if (write(fd, "p", 1) != 1 || lseek(fd, 0, SEEK_SET) != 0) return -1;
  return fd;
}

TEST(ConsoleKeys, LeavesWhatIsNoTerminalAloneAndKeepsThePace) {
  const NonTerminal kCases[] = {
      {"pipe", PipeHoldingAKey, "p"},
      {"/dev/null", DevNull, ""},
      {"regular file", FileHoldingAKey, "p"},
  };
  for (const NonTerminal& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<int> to_close;
    const int fd = c.open(to_close);
    ASSERT_GE(fd, 0);
    const auto handlers = CrashActions();
    {
      ConsoleKeys keys(fd);
      EXPECT_FALSE(keys.Active());
      EXPECT_EQ(CrashActions(), handlers);
      const auto start = steady_clock::now();
      EXPECT_EQ(keys.Next(50), 0);
      EXPECT_GE(steady_clock::now() - start, milliseconds(50));
    }
    char left[8];
    const ssize_t got = read(fd, left, sizeof left);
    EXPECT_EQ(std::string(left, size_t(std::max<ssize_t>(got, 0))), c.left_unread);
    for (const int open_fd : to_close) close(open_fd);
  }
}

// A pty that is not this process's controlling terminal: no job control applies to it, as
// for a terminal the miner was started at in the foreground.
class ConsoleKeysOnPty : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    found_ = ModesOf(slave_);
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
    close(slave_);
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }

  int master_ = -1;
  int slave_ = -1;
  termios found_{};
};

TEST_F(ConsoleKeysOnPty, ReadsEachByteAsItCameWithoutEchoKeepingSignalsAndOutput) {
  ConsoleKeys keys(slave_);
  ASSERT_TRUE(keys.Active());
  const termios modes = ModesOf(slave_);
  EXPECT_TRUE(InKeyModes(modes));
  EXPECT_NE(modes.c_lflag & ISIG, 0u);
  EXPECT_EQ(modes.c_iflag, found_.c_iflag);
  EXPECT_EQ(modes.c_oflag, found_.c_oflag);

  // An arrow key's escape sequence and a two-byte UTF-8 letter among plain keys.
  const std::string typed = "p\x1b[A\xc3\xa9r";
  Type(typed);
  for (const char want : typed) EXPECT_EQ(keys.Next(10000), want);
  const auto start = steady_clock::now();
  EXPECT_EQ(keys.Next(50), 0);
  EXPECT_GE(steady_clock::now() - start, milliseconds(50));
  EXPECT_TRUE(keys.Active());

  // Anything echoed would come out of the master before this line, which comes out as a log
  // line always did (OPOST, ONLCR).
  EXPECT_EQ(Echoed(master_, slave_, "log\n"), "log\r\n");
}

TEST_F(ConsoleKeysOnPty, PutsBackTheExactModesFound) {
  // Modes no "turn canonical mode and echo back on" would reproduce.
  termios unusual = found_;
  unusual.c_lflag &= ~tcflag_t(ECHOKE | ECHOCTL);
  unusual.c_cc[VMIN] = 5;
  unusual.c_cc[VTIME] = 3;
  unusual.c_cc[VERASE] = 0x08;
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &unusual), 0);
  {
    ConsoleKeys keys(slave_);
    ASSERT_TRUE(InKeyModes(ModesOf(slave_)));
    Type("h");
    EXPECT_EQ(keys.Next(10000), 'h');
  }
  EXPECT_TRUE(SameModes(unusual, ModesOf(slave_)));
}

TEST(ConsoleKeys, HangUpEndsReadingWithoutWaiting) {
  for (const bool during_next : {false, true}) {
    SCOPED_TRACE(during_next ? "hang-up while Next waits" : "hang-up before Next");
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
      ConsoleKeys keys(slave);
      ASSERT_TRUE(keys.Active());
      std::thread hang_up([&] {
        if (during_next) std::this_thread::sleep_for(milliseconds(100));
        close(master);
      });
      if (!during_next) hang_up.join();
      const auto start = steady_clock::now();
      EXPECT_EQ(keys.Next(60000), 0);
      EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
      if (during_next) hang_up.join();
      EXPECT_FALSE(keys.Active());
      // Off for good, and still keeping the caller's pace.
      const auto asleep = steady_clock::now();
      EXPECT_EQ(keys.Next(50), 0);
      EXPECT_GE(steady_clock::now() - asleep, milliseconds(50));
      EXPECT_FALSE(keys.Active());
    }
    close(slave);
  }
}

TEST_F(ConsoleKeysOnPty, OneAtATimeASecondStaysOffAndDisturbsNothing) {
  int other_master = -1, other_slave = -1;
  ASSERT_EQ(openpty(&other_master, &other_slave, nullptr, nullptr, nullptr), 0);
  termios other_found = ModesOf(other_slave);
  other_found.c_cc[VMIN] = 9;  // told apart from found_ should one overwrite the other
  ASSERT_EQ(tcsetattr(other_slave, TCSANOW, &other_found), 0);
  const auto handlers = CrashActions();
  {
    ConsoleKeys first(slave_);
    ASSERT_TRUE(first.Active());
    const auto first_handlers = CrashActions();
    {
      ConsoleKeys second(other_slave);
      EXPECT_FALSE(second.Active());
      EXPECT_TRUE(SameModes(other_found, ModesOf(other_slave)));
    }
    EXPECT_EQ(CrashActions(), first_handlers);
    Type("s");
    EXPECT_EQ(first.Next(10000), 's');
  }
  EXPECT_TRUE(SameModes(found_, ModesOf(slave_)));
  EXPECT_EQ(CrashActions(), handlers);
  {
    // The first gone, the next one may read.
    ConsoleKeys next(other_slave);
    EXPECT_TRUE(next.Active());
    EXPECT_TRUE(InKeyModes(ModesOf(other_slave)));
  }
  EXPECT_TRUE(SameModes(other_found, ModesOf(other_slave)));
  close(other_master);
  close(other_slave);
}

TEST_F(ConsoleKeysOnPty, CrashHandlersAreInOnlyWhileTheTerminalIsHeld) {
  const auto handlers = CrashActions();
  {
    ConsoleKeys keys(slave_);
    const auto held = CrashActions();
    for (size_t i = 0; i < handlers.size(); ++i) {
      SCOPED_TRACE(strsignal(kCrashSignals[i]));
      EXPECT_NE(held[i], handlers[i]);
    }
  }
  EXPECT_EQ(CrashActions(), handlers);
}

constexpr int kPreviousTookAFault = 42;
constexpr int kPreviousTookASentSignal = 43;

void PreviousHandler(int, siginfo_t* info, void*) {
  _exit(info->si_code > 0 ? kPreviousTookAFault : kPreviousTookASentSignal);
}

void WriteThroughNull(int) {
  volatile int* volatile where = nullptr;
  *where = 1;
}
void Raise(int signal_number) { raise(signal_number); }
void Abort(int) { abort(); }

TEST_F(ConsoleKeysOnPty, CrashRestoresTheTerminalThenPassesTheSignalOn) {
  struct Case {
    const char* name;
    int signal_number;
    void (*crash)(int);
    bool own_previous_handler;  // else the default action, which ends the process
    std::string want;
  };
  const Case kCases[] = {
      {"fault, default", SIGSEGV, WriteThroughNull, false, KilledBy(SIGSEGV)},
      {"abort", SIGABRT, Abort, false, KilledBy(SIGABRT)},
      {"raised SIGBUS", SIGBUS, Raise, false, KilledBy(SIGBUS)},
      {"raised SIGILL", SIGILL, Raise, false, KilledBy(SIGILL)},
      {"raised SIGFPE", SIGFPE, Raise, false, KilledBy(SIGFPE)},
      // As a sanitizer's handler would be: it gets the fault itself, not a copy sent later.
      {"fault, previous handler", SIGSEGV, WriteThroughNull, true, Exited(kPreviousTookAFault)},
      {"raised, previous handler", SIGSEGV, Raise, true, Exited(kPreviousTookASentSignal)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int status = StatusOfChild([&] {
      struct sigaction previous {};
      sigemptyset(&previous.sa_mask);
      if (c.own_previous_handler) {
        previous.sa_sigaction = PreviousHandler;
        previous.sa_flags = SA_SIGINFO;
      } else {
        previous.sa_handler = SIG_DFL;
      }
      sigaction(c.signal_number, &previous, nullptr);
      ConsoleKeys keys(slave_);
      if (!InKeyModes(ModesOf(slave_))) Fail("the reader did not take the terminal");
      c.crash(c.signal_number);
      return 0;
    });
    EXPECT_EQ(Describe(status), c.want);
    EXPECT_TRUE(SameModes(found_, ModesOf(slave_)));
  }
}

// A sanitizer's report takes its time after the handler (it symbolizes the stacks); keys read
// meanwhile on another thread must not take the terminal back before the process is gone.
void SlowPreviousHandler(int, siginfo_t*, void*) {
  const timespec report_time{1, 0};
  nanosleep(&report_time, nullptr);
  _exit(kPreviousTookASentSignal);
}

TEST_F(ConsoleKeysOnPty, KeysReadWhileACrashEndsLeaveTheModesFound) {
  const int status = StatusOfChild([&] {
    struct sigaction previous {};
    sigemptyset(&previous.sa_mask);
    previous.sa_sigaction = SlowPreviousHandler;
    previous.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &previous, nullptr);
    ConsoleKeys keys(slave_);
    if (!InKeyModes(ModesOf(slave_))) Fail("the reader did not take the terminal");
    std::thread reader([&keys] {
      for (;;) keys.Next(10);
    });
    reader.detach();
    raise(SIGSEGV);
    return 0;
  });
  EXPECT_EQ(Describe(status), Exited(kPreviousTookASentSignal));
  EXPECT_TRUE(SameModes(found_, ModesOf(slave_)));
}

// The job-control test's miner, in a process group of its own in the pty's session: it makes
// the reader, then answers commands over a pipe pair: 'n' a Next (the key, then whether
// Active), 'q' the reader's end ("d").
int AnswerAsTheMiner(int slave, int commands, int replies) {
  {
    ConsoleKeys keys(slave);
    if (write(replies, "m", 1) != 1) return 2;
    char command;
    while (read(commands, &command, 1) == 1 && command == 'n') {
      const char reply[2] = {keys.Next(300), keys.Active() ? '1' : '0'};
      if (write(replies, reply, 2) != 2) return 2;
    }
  }
  return write(replies, "d", 1) == 1 ? 0 : 2;
}

// Sends `command` (none when 0) and waits for the miner's reply of `size` bytes. A miner
// that does not answer is failed, and named stopped if SIGTTIN or SIGTTOU stopped it.
std::string Ask(pid_t miner, int commands, int replies, char command, size_t size) {
  if (command != 0 && write(commands, &command, 1) != 1) Fail("cannot reach the miner");
  std::string reply;
  while (reply.size() < size) {
    pollfd ready{replies, POLLIN, 0};
    char byte;
    if (poll(&ready, 1, 20000) != 1 || read(replies, &byte, 1) != 1) {
      int status = 0;
      const bool stopped =
          waitpid(miner, &status, WNOHANG | WUNTRACED) == miner && WIFSTOPPED(status);
      kill(miner, SIGKILL);
      Fail(stopped ? std::string("the miner was stopped by ") + strsignal(WSTOPSIG(status))
                   : std::string("the miner did not answer"));
    }
    reply += byte;
  }
  return reply;
}

void Check(bool holds, const std::string& what) {
  if (!holds) Fail(what);
}
void CheckModes(const termios& want, int slave, const std::string& when) {
  const testing::AssertionResult same = SameModes(want, ModesOf(slave));
  if (!same) Fail(when + ": " + same.message());
}

TEST_F(ConsoleKeysOnPty, NeverReadsOrSetsModesFromTheBackground) {
  // A child plays the shell: a session of its own with the pty as its controlling terminal,
  // handing the foreground to the miner's process group and taking it back as Ctrl-Z and
  // `fg` would.
  const int status = StatusOfChild([&] {
    Check(setsid() >= 0 && ioctl(slave_, TIOCSCTTY, 0) == 0, "no controlling terminal");
    // A shell may hand the foreground over from the background.
    sigset_t job_control;
    sigemptyset(&job_control);
    sigaddset(&job_control, SIGTTOU);
    sigprocmask(SIG_BLOCK, &job_control, nullptr);
    int commands[2], replies[2];
    Check(pipe(commands) == 0 && pipe(replies) == 0, "no pipes");
    const pid_t miner = fork();
    if (miner == 0) {
      // Ends with the shell, whose end of the command pipe is then closed.
      alarm(60);
      close(commands[1]);
      close(replies[0]);
      setpgid(0, 0);
      // The miner is stoppable as any program is: its group has a parent in the session.
      sigprocmask(SIG_UNBLOCK, &job_control, nullptr);
      _exit(AnswerAsTheMiner(slave_, commands[0], replies[1]));
    }
    close(commands[0]);
    close(replies[1]);
    setpgid(miner, miner);
    const pid_t shell = getpgrp();
    const std::string kNoKey(
        "\0"
        "1",
        2);

    // A key typed while the miner is in the background stays unread and the modes stay the
    // shell's; `fg` hands it over with the key modes.
    const auto typed_in_the_background_then_fg = [&](char key, const std::string& when) {
      Check(write(master_, &key, 1) == 1, "cannot type");
      Check(Ask(miner, commands[1], replies[0], 'n', 2) == kNoKey, "a key read " + when);
      CheckModes(found_, slave_, "Next " + when);
      Check(tcsetpgrp(slave_, miner) == 0, "cannot hand over the foreground");
      Check(Ask(miner, commands[1], replies[0], 'n', 2) == std::string(1, key) + "1",
            "the key typed " + when);
      Check(InKeyModes(ModesOf(slave_)), "no key modes after `fg`, the key typed " + when);
    };

    Check(Ask(miner, commands[1], replies[0], 0, 1) == "m", "the reader was not made");
    CheckModes(found_, slave_, "made in the background");
    typed_in_the_background_then_fg('a', "in the background");

    // Ctrl-Z: the shell takes the terminal back and puts its own modes back.
    Check(tcsetpgrp(slave_, shell) == 0, "cannot take the foreground back");
    Check(tcsetattr(slave_, TCSANOW, &found_) == 0, "cannot set the shell's modes");
    typed_in_the_background_then_fg('b', "after Ctrl-Z");

    // The end in the background leaves the shell's modes, unlike the ones found.
    Check(tcsetpgrp(slave_, shell) == 0, "cannot take the foreground back");
    termios shell_modes = found_;
    shell_modes.c_cc[VMIN] = 7;
    Check(tcsetattr(slave_, TCSANOW, &shell_modes) == 0, "cannot set the shell's modes");
    Check(Ask(miner, commands[1], replies[0], 'q', 1) == "d", "the reader did not end");
    CheckModes(shell_modes, slave_, "the end in the background");
    int miner_status = 0;
    waitpid(miner, &miner_status, 0);
    Check(WIFEXITED(miner_status) && WEXITSTATUS(miner_status) == 0,
          "the miner " + Describe(miner_status));
    return 0;
  });
  EXPECT_EQ(Describe(status), Exited(0));
}

}  // namespace
}  // namespace kuv
