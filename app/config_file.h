// The configuration file: the command line's long options as `key = value` lines.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kuv {

struct Options;

// One `key = value` line; `line` counts from 1 for the messages.
struct ConfigSetting {
  std::string key;
  std::string value;
  int line = 0;
};

// A file larger than this is refused unread: a configuration is a few hundred bytes, and a
// wrong path (a log, a dataset dump) must not be read into memory.
constexpr size_t kMaxConfigBytes = 1 << 20;

// Reads `path` into its settings in file order. Blank lines and lines whose first non-blank
// character is '#' are skipped; every other line is `key = value`, blanks around both
// trimmed, a CR before the line end dropped. False with a one-line message naming the
// file (and the line, where there is one) for a missing or unreadable file, a directory or
// other non-regular file, one over kMaxConfigBytes, a control character (binary data) or a
// line without '='. `mode` receives the file's permission bits, read from the same open
// file as the text.
bool ReadConfigFile(const std::string& path, std::vector<ConfigSetting>& settings, mode_t& mode,
                    std::string& error);

// The keys whose values are secrets: a file holding one must not be readable by others.
bool IsSecretKey(const std::string& key);

// False with a message saying how to fix it when `settings` hold a secret and `mode` lets
// anyone but the owner and the owner's group read the file, or lets the group change it
// (any bit beyond 0640 but the owner's execute bit).
bool CheckSecretsArePrivate(const std::string& path, const std::vector<ConfigSetting>& settings,
                            mode_t mode, std::string& error);

// Applies the settings of the file at `path` to `options` in file order, through the option
// table's setters: a switch is written `key = true` (`false` leaves it off), and only url
// and tls-fingerprint may repeat. False with "<path>:<line>: ..." for an unknown key, a
// bad value or a second use of a key that may not repeat, and with the reader's messages;
// `options` may then be half filled and must be thrown away. `warning` is set when the
// file holds no settings at all.
bool ApplyConfigFile(const std::string& path, Options& options, std::string& warning,
                     std::string& error);

// The options of a run: the command line over the configuration file it names with
// --config, then the environment. A setting the command line gives wins over the file's;
// an -o on the command line replaces the file's whole pool list. False with a one-line
// message (exit status 2); `options` is untouched then. --help and --version read no file.
bool LoadOptions(int argc, const char* const* argv, Options& options, std::string& warning,
                 std::string& error);

}  // namespace kuv
