// The configuration file: the command line's long options as `key = value` lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/config_trust.h"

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

// Reads `path` into its settings in file order (see ParseConfigText) once it has checked who
// may change the file (CheckWhoMayChange, against the user running the miner). False with a
// one-line message naming the file for a missing or unreadable file, a directory or other
// non-regular file, one over kMaxConfigBytes, one that others may change, and with the
// parser's messages. `access` receives who may read the file, from the same open file as
// the text.
bool ReadConfigFile(const std::string& path, std::vector<ConfigSetting>& settings,
                    ConfigFileAccess& access, std::string& error);

// The settings of a file's text in file order. Lines end at LF, CR LF or a lone CR; a UTF-8
// byte order mark at the start is skipped. Blank lines and lines whose first non-blank
// character is '#' are skipped; every other line is `key = value`, split at the first '=',
// with blanks around both trimmed. A value in double quotes is the text between them, in
// which \" stands for a quote and \\ for a backslash, and only a comment may follow it. In a
// value without quotes, a '#' after a blank starts a comment. False with "<path>:<line>: ..."
// for a control character (binary data), a line without '=' or without a key, a quote left
// open or followed by more than a comment, and for a file saved as UTF-16.
bool ParseConfigText(const std::string& path, std::string_view text,
                     std::vector<ConfigSetting>& settings, std::string& error);

// Applies `settings`, read from the file at `path`, to `options` in file order, through the
// option table's setters: a switch is written `key = true` (`false` leaves it off), and only
// url and tls-fingerprint may repeat. False with "<path>:<line>: ..." for an unknown key
// (naming any character in it that cannot be seen, such as a non-breaking space), a bad
// value or a second use of a key that may not repeat; `options` may then be half filled and
// must be thrown away.
bool ApplySettings(const std::string& path, const std::vector<ConfigSetting>& settings,
                   Options& options, std::string& error);

// Reads the file at `path` (ReadConfigFile), checks that its secrets are private and applies
// its settings (ApplySettings), which it leaves in `settings`. `warning` is set when the file
// holds no settings at all.
bool ApplyConfigFile(const std::string& path, Options& options,
                     std::vector<ConfigSetting>& settings, std::string& warning,
                     std::string& error);

// The options of a run: the command line over the configuration file it names with
// --config, then the environment. A setting the command line gives wins over the file's;
// an -o on the command line replaces the file's whole pool list. False with a one-line
// message (exit status 2); `options` is untouched then. --help and --version read no file.
// `file_settings` receives the file's settings (none without a file), to name the line a
// setting came from.
bool LoadOptions(int argc, const char* const* argv, Options& options,
                 std::vector<ConfigSetting>& file_settings, std::string& warning,
                 std::string& error);
bool LoadOptions(int argc, const char* const* argv, Options& options, std::string& warning,
                 std::string& error);

// Where a setting of the whole configuration is, for a message: "<path>:<line>" of its last
// line in the file, or "<path>:<key>" when the file does not hold it.
std::string SettingPlace(const std::string& path, const std::vector<ConfigSetting>& settings,
                         const std::string& key);

// The long names of the secrets (IsSecretKey) given on the command line, where every local
// user can read them in the process list; each once, in the order given.
std::vector<std::string> SecretOptionsOnCommandLine(int argc, const char* const* argv);

}  // namespace kuv
