// Single key presses from the terminal the miner runs at, read without Enter, and the
// terminal left as it was found whatever way the miner ends.
#pragma once

namespace kuv {

// Single key presses from a terminal, read without Enter. Owned and driven by one thread.
//
// While it holds the terminal, the terminal is in non-canonical mode without echo; ISIG
// stays on (Ctrl-C, Ctrl-Z and Ctrl-\ still send their signals) and output processing is
// untouched (log lines end as before). It never reads or sets modes while this process is in
// the background of its controlling terminal, where the kernel would stop the whole miner
// for it: it waits for the foreground and takes the terminal then, again after Ctrl-Z and
// `fg` if the shell put its own modes back. It changes no signal disposition but its crash
// handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), which put the modes found back and
// hand the signal on to the action that was there before. One at a time per process: a
// second one, while the first lives, stays inactive.
class ConsoleKeys {
 public:
  // Takes `fd` (standard input by default) only when it is a terminal; a pipe, /dev/null or
  // a file is left untouched.
  explicit ConsoleKeys(int fd = 0);
  // Puts the terminal back as it was found (unless the shell owns it, in the background)
  // and the crash signals' previous actions with it.
  ~ConsoleKeys();
  ConsoleKeys(const ConsoleKeys&) = delete;
  ConsoleKeys& operator=(const ConsoleKeys&) = delete;

  // Whether keys are being read (or will be, once in the foreground): false when `fd` is no
  // terminal, and for good from the moment the terminal went away (end of file, hang-up,
  // an error).
  bool Active() const { return active_; }

  // Waits up to `timeout_ms` for one key and returns its byte as it came (an escape
  // sequence or UTF-8 arrives a byte a call), or 0 when none came. Not Active, or in the
  // background, it just sleeps `timeout_ms`, so a loop around it keeps its pace.
  char Next(int timeout_ms);

 private:
  bool TakeTerminal();
  bool EnsureKeyModes();
  void Release();

  int fd_;
  bool active_ = false;
  bool claimed_ = false;  // holds the one process-wide saved state
  bool taken_ = false;    // modes saved and crash handlers in
};

}  // namespace kuv
