#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace kuv {

bool colour_enabled = true;

namespace {

std::mutex log_mutex;
// Under log_mutex: the length of the status line LogInPlace left without a newline, 0 when
// there is none.
size_t open_status_length = 0;

std::string Clock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16];
  std::strftime(clock, sizeof(clock), "%H:%M:%S", &local);
  return clock;
}

std::string FormatLine(const std::string& clock, const std::string& colour, const std::string& tag,
                       const std::string& message) {
  // A caller's colour is dropped too when colour is off, so no escape byte is ever written then.
  const std::string grey = Colour(kGrey);
  const std::string reset = Colour(kReset);
  const std::string tag_colour = colour_enabled ? colour.c_str() : "";
  // Texts end at their first NUL byte, as they would through printf's %s.
  std::string padded_tag = tag.c_str();
  if (padded_tag.size() < 8) padded_tag.resize(8, ' ');
  return grey + clock + reset + " " + tag_colour + padded_tag + reset + " " + message.c_str();
}

// Under log_mutex: takes the open status line off the screen, so that what follows starts
// at the left margin of an empty line.
void ClearStatusLine() {
  if (open_status_length == 0) return;
  if (colour_enabled) {
    std::fputs("\r\033[K", stdout);
  } else {
    std::string blank(open_status_length + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    std::fputs(blank.c_str(), stdout);
  }
  open_status_length = 0;
}

}  // namespace

void ChooseColour(ColourChoice choice) {
  colour_enabled = choice == ColourChoice::kAlways ||
                   (choice == ColourChoice::kAuto && isatty(STDOUT_FILENO) == 1);
}

const char* Colour(const char* code) { return colour_enabled ? code : ""; }

void LogLine(const std::string& colour, const std::string& tag, const std::string& message) {
  const std::string line = FormatLine(Clock(), colour, tag, message) + "\n";
  std::lock_guard<std::mutex> lock(log_mutex);
  ClearStatusLine();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool InPlaceLinesWanted() { return colour_enabled && isatty(STDOUT_FILENO) == 1; }

void LogInPlace(const std::string& colour, const std::string& tag, const std::string& message) {
  std::string line = FormatLine(Clock(), colour, tag, message);
  std::lock_guard<std::mutex> lock(log_mutex);
  if (colour_enabled) {
    open_status_length = line.size();
    line = "\r" + line + "\033[K";
  } else {
    // Without escape sequences a shorter line is padded over the longer one it replaces,
    // and the screen keeps the longer width.
    if (line.size() < open_status_length) line.resize(open_status_length, ' ');
    open_status_length = line.size();
    line = "\r" + line;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string FormatHashrate(double hashes_per_second) {
  char text[64];
  if (hashes_per_second >= 1e9) {
    std::snprintf(text, sizeof(text), "%.2f GH/s", hashes_per_second / 1e9);
  } else if (hashes_per_second >= 1e6) {
    std::snprintf(text, sizeof(text), "%.2f MH/s", hashes_per_second / 1e6);
  } else if (hashes_per_second >= 1000) {
    std::snprintf(text, sizeof(text), "%.2f kH/s", hashes_per_second / 1000);
  } else {
    std::snprintf(text, sizeof(text), "%.1f H/s", hashes_per_second);
  }
  return text;
}

}  // namespace kuv
