// The console: time-stamped, tagged, optionally coloured log lines.
#pragma once

#include <string>

namespace kuv {

// The colour switch: true at start, set once by ChooseColour before any other thread logs.
extern bool colour_enabled;

// How colour is chosen: kAuto follows whether standard output is a terminal.
enum class ColourChoice { kAuto, kAlways, kNever };

// Sets the colour switch for `choice`.
void ChooseColour(ColourChoice choice);

inline constexpr const char* kReset = "\033[0m";
inline constexpr const char* kBold = "\033[1m";
inline constexpr const char* kRed = "\033[31m";
inline constexpr const char* kGreen = "\033[32m";
inline constexpr const char* kYellow = "\033[33m";
inline constexpr const char* kCyan = "\033[36m";
inline constexpr const char* kGrey = "\033[90m";

// `code` when colour is on, else the empty text.
const char* Colour(const char* code);

// One whole line on standard output, written under the log lock and flushed:
// "HH:MM:SS tag----- message". Without colour the line holds no escape byte at all.
// `message` is the miner's own text; what a peer sent goes into it only escaped (PeerText).
void LogLine(const std::string& colour, const std::string& tag, const std::string& message);

// True when standard output is a terminal and colour is on: only then may a line be
// rewritten in place.
bool InPlaceLinesWanted();

// Writes (or rewrites) the one status line at the bottom of a terminal: a log line without
// its newline, after a carriage return, erasing what an earlier, longer version left. The
// next LogLine takes its place. Meant for terminals, see InPlaceLinesWanted.
void LogInPlace(const std::string& colour, const std::string& tag, const std::string& message);

// "12.3 H/s", "1.00 kH/s", "2.50 MH/s", "1.00 GH/s".
std::string FormatHashrate(double hashes_per_second);

}  // namespace kuv
