#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace kuv {

bool colour_enabled = true;

namespace {
std::mutex log_mutex;
}  // namespace

const char* Colour(const char* code) { return colour_enabled ? code : ""; }

void LogLine(const std::string& colour, const std::string& tag, const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16];
  std::strftime(clock, sizeof(clock), "%H:%M:%S", &local);

  // A caller's colour is dropped too when colour is off, so no escape byte is ever written then.
  const char* grey = Colour(kGrey);
  const char* reset = Colour(kReset);
  const char* tag_colour = colour_enabled ? colour.c_str() : "";

  std::lock_guard<std::mutex> lock(log_mutex);
  std::printf("%s%s%s %s%-8s%s %s\n", grey, clock, reset, tag_colour, tag.c_str(), reset,
              message.c_str());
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
