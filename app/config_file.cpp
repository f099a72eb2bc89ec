#include "app/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "app/options.h"

namespace kuv {

namespace {

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The whole file, at most kMaxConfigBytes. O_NONBLOCK keeps a FIFO given as the path from
// hanging the start; the type is checked on the open descriptor, so the file cannot be
// swapped between the check and the read.
bool ReadBounded(const std::string& path, std::string& text, mode_t& mode, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  if (!ok) {
    error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    error = "the configuration file " + path + " is a directory";
    ok = false;
  } else if (!S_ISREG(info.st_mode)) {
    error = "the configuration file " + path + " is not a regular file";
    ok = false;
  } else if (size_t(info.st_size) > kMaxConfigBytes) {
    error = "the configuration file " + path + " is larger than 1 MiB; is it the right file?";
    ok = false;
  }
  mode = info.st_mode & 07777;
  char buffer[65536];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
      ok = false;
    } else if (got == 0) {
      break;
    } else if (text.size() + size_t(got) > kMaxConfigBytes) {
      // grew after the size check
      error = "the configuration file " + path + " is larger than 1 MiB; is it the right file?";
      ok = false;
    } else {
      text.append(buffer, size_t(got));
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool ReadConfigFile(const std::string& path, std::vector<ConfigSetting>& settings, mode_t& mode,
                    std::string& error) {
  std::string text;
  if (!ReadBounded(path, text, mode, error)) return false;
  // A byte order mark, as some editors write, is not part of the first key.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  settings.clear();
  int line_number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string where = path + ":" + std::to_string(line_number) + ": ";
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", c);
        error = where + "holds the control byte " + hex + "; a configuration file is text";
        return false;
      }
    }
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const size_t equals = trimmed.find('=');
    if (equals == std::string::npos) {
      error = where + "expected key = value";
      return false;
    }
    ConfigSetting setting{Trim(trimmed.substr(0, equals)), Trim(trimmed.substr(equals + 1)),
                          line_number};
    if (setting.key.empty()) {
      error = where + "the line has no key before '='";
      return false;
    }
    settings.push_back(std::move(setting));
  }
  return true;
}

bool IsSecretKey(const std::string& key) {
  return key == "api-token" || key == "rpcpassword";
}

bool CheckSecretsArePrivate(const std::string& path, const std::vector<ConfigSetting>& settings,
                            mode_t mode, std::string& error) {
  if ((mode & 0037) == 0) return true;
  for (const ConfigSetting& setting : settings) {
    if (!IsSecretKey(setting.key)) continue;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", unsigned(mode & 07777));
    error = path + ":" + std::to_string(setting.line) + ": " + setting.key +
            " is a secret, but the file's mode " + octal +
            " lets other users read it; make it private with: chmod 600 " + path;
    return false;
  }
  return true;
}

namespace {

// A pool list and its pins are a sequence; everything else is one value.
bool MayRepeat(const std::string& key) { return key == "url" || key == "tls-fingerprint"; }

// What the command line has and a file may not: another file, and the options that end
// parsing.
bool AllowedInFile(const OptionEntry& entry) {
  return !entry.ends_parsing && std::string(entry.name) != "config";
}

// The value ApplyOption takes for `setting`, or false with the message.
bool ValueFor(const OptionEntry& entry, const ConfigSetting& setting, bool& skip,
              std::string& value, std::string& error) {
  skip = false;
  value = setting.value;
  if (entry.value == OptionValue::kNone) {
    if (value != "true" && value != "false") {
      error = setting.key + " is a switch: write " + setting.key + " = true or " + setting.key +
              " = false";
      return false;
    }
    skip = value == "false";
    value.clear();
  } else if (entry.value == OptionValue::kOptional) {
    if (value == "true") value.clear();
  } else if (value.empty()) {
    error = setting.key + " needs a value";
    return false;
  }
  return true;
}

}  // namespace

bool ApplyConfigFile(const std::string& path, Options& options, std::string& warning,
                     std::string& error) {
  std::vector<ConfigSetting> settings;
  mode_t mode = 0;
  if (!ReadConfigFile(path, settings, mode, error)) return false;
  if (!CheckSecretsArePrivate(path, settings, mode, error)) return false;
  if (settings.empty()) warning = "the configuration file " + path + " holds no settings";
  OptionState state;
  std::map<std::string, int> first_line;
  for (const ConfigSetting& setting : settings) {
    const std::string where = path + ":" + std::to_string(setting.line) + ": ";
    const OptionEntry* entry = FindOption(setting.key);
    if (entry == nullptr || !AllowedInFile(*entry)) {
      error = where + "unknown setting '" + setting.key +
              "' (the settings are the long options of --help, without the dashes)";
      return false;
    }
    if (!MayRepeat(setting.key)) {
      const auto [first, fresh] = first_line.emplace(setting.key, setting.line);
      if (!fresh) {
        error = where + setting.key + " was already set on line " +
                std::to_string(first->second) + "; it may be given once";
        return false;
      }
    }
    bool skip = false;
    std::string value;
    std::string why;
    if (!ValueFor(*entry, setting, skip, value, why) ||
        (!skip && !ApplyOption(setting.key, value, options, state, why))) {
      error = where + why;
      return false;
    }
  }
  return true;
}

bool LoadOptions(int argc, const char* const* argv, Options& options, std::string& warning,
                 std::string& error) {
  Options from_command_line;
  if (!ParseCommandLine(argc, argv, from_command_line, error)) return false;
  Options loaded;
  if (from_command_line.help || from_command_line.version ||
      from_command_line.config_path.empty()) {
    loaded = std::move(from_command_line);
  } else if (!ApplyConfigFile(from_command_line.config_path, loaded, warning, error) ||
             // The command line parsed once already; on top of the file it parses the same.
             !ParseCommandLine(argc, argv, loaded, error)) {
    return false;
  }
  ReadEnvironment(loaded);
  options = std::move(loaded);
  return true;
}

}  // namespace kuv
