#include "app/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "app/invisible_characters.h"
#include "app/options.h"

namespace kuv {

namespace {

constexpr const char* kBlanks = " \t";

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The whole file, at most kMaxConfigBytes. O_NONBLOCK keeps a FIFO given as the path from
// hanging the start; the type is checked on the open descriptor, so the file cannot be
// swapped between the check and the read.
bool ReadBounded(const std::string& path, std::string& text, ConfigFileAccess& access,
                 std::string& error) {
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
  } else {
    ok = ReadFileAccess(fd, path, info.st_mode, info.st_uid, access, error);
  }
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

// Editors that save "Unicode" write UTF-16: a byte order mark, or, without one, the ASCII of
// the keys with a NUL in every other byte.
bool LooksLikeUtf16(std::string_view text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return true;
  const size_t pairs = std::min(text.size(), size_t(256)) / 2;
  size_t nul_even = 0;
  size_t nul_odd = 0;
  for (size_t i = 0; i < pairs * 2; ++i) {
    if (text[i] == 0) ++(i % 2 == 0 ? nul_even : nul_odd);
  }
  const size_t most = std::max(nul_even, nul_odd);
  return pairs > 0 && most * 2 >= pairs && std::min(nul_even, nul_odd) * 4 <= most;
}

// Where the comment of a value without quotes starts: at a '#' after a blank, else the end.
size_t CommentStart(std::string_view written) {
  for (size_t i = 1; i < written.size(); ++i) {
    if (written[i] == '#' && (written[i - 1] == ' ' || written[i - 1] == '\t')) return i;
  }
  return written.size();
}

// The value after '=' as written, blanks and any comment included; false with the reason.
bool ParseValue(std::string_view written, std::string& value, std::string& why) {
  const std::string_view text = Trim(written);
  value.clear();
  if (!text.starts_with('"')) {
    value = Trim(written.substr(0, CommentStart(written)));
    return true;
  }
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      const std::string_view rest = Trim(text.substr(i + 1));
      if (rest.empty() || rest[0] == '#') return true;
      why = "only a comment may follow the closing quote";
      return false;
    }
    if (c == '\\') {
      if (i + 1 == text.size() || (text[i + 1] != '"' && text[i + 1] != '\\')) {
        why = "inside quotes a backslash is written \\\\ and a quote \\\"";
        return false;
      }
      c = text[++i];
    }
    value += c;
  }
  why = "the quote that opens the value is not closed";
  return false;
}

// One line of the file, without its line end.
bool ParseLine(const std::string& where, std::string_view line, int line_number,
               std::vector<ConfigSetting>& settings, std::string& error) {
  for (unsigned char c : line) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", c);
      error = where + "holds the control byte " + hex + "; a configuration file is text";
      return false;
    }
  }
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed[0] == '#') return true;
  const size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) {
    error = where + "expected key = value";
    return false;
  }
  ConfigSetting setting{std::string(Trim(trimmed.substr(0, equals))), "", line_number};
  if (setting.key.empty()) {
    error = where + "the line has no key before '='";
    return false;
  }
  std::string why;
  if (!ParseValue(trimmed.substr(equals + 1), setting.value, why)) {
    error = where + setting.key + ": " + why;
    return false;
  }
  settings.push_back(std::move(setting));
  return true;
}

}  // namespace

bool ParseConfigText(const std::string& path, std::string_view text,
                     std::vector<ConfigSetting>& settings, std::string& error) {
  settings.clear();
  if (LooksLikeUtf16(text)) {
    error = "the configuration file " + path +
            " is saved as UTF-16, as some editors do: save it as UTF-8";
    return false;
  }
  // A byte order mark, as some editors write, is not part of the first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  int line_number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // CR LF, as Windows ends lines, or a lone CR, as old Macs did
    start = end + (text.substr(end).starts_with("\r\n") ? 2 : 1);
    ++line_number;
    const std::string where = path + ":" + std::to_string(line_number) + ": ";
    if (!ParseLine(where, line, line_number, settings, error)) return false;
  }
  return true;
}

bool ReadConfigFile(const std::string& path, std::vector<ConfigSetting>& settings,
                    ConfigFileAccess& access, std::string& error) {
  std::string text;
  return ReadBounded(path, text, access, error) &&
         CheckWhoMayChange(path, access, ::geteuid(), error) &&
         ParseConfigText(path, text, settings, error);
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

// Names what the eye cannot see in a key, such as a non-breaking space typed with the name.
std::string UnknownSetting(const std::string& key) {
  const std::string invisible = NameFirstInvisible(key);
  if (!invisible.empty()) {
    return "unknown setting '" + ShowInvisible(key) + "': it holds " + invisible;
  }
  return "unknown setting '" + key +
         "' (the settings are the long options of --help, without the dashes)";
}

}  // namespace

bool ApplySettings(const std::string& path, const std::vector<ConfigSetting>& settings,
                   Options& options, std::string& error) {
  OptionState state;
  std::map<std::string, int> first_line;
  for (const ConfigSetting& setting : settings) {
    const std::string where = path + ":" + std::to_string(setting.line) + ": ";
    const OptionEntry* entry = FindOption(setting.key);
    if (entry == nullptr || !AllowedInFile(*entry)) {
      error = where + UnknownSetting(setting.key);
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

bool ApplyConfigFile(const std::string& path, Options& options,
                     std::vector<ConfigSetting>& settings, std::string& warning,
                     std::string& error) {
  ConfigFileAccess access;
  if (!ReadConfigFile(path, settings, access, error) ||
      !CheckSecretsArePrivate(path, settings, access, error)) {
    return false;
  }
  if (settings.empty()) warning = "the configuration file " + path + " holds no settings";
  return ApplySettings(path, settings, options, error);
}

bool LoadOptions(int argc, const char* const* argv, Options& options,
                 std::vector<ConfigSetting>& file_settings, std::string& warning,
                 std::string& error) {
  Options from_command_line;
  if (!ParseCommandLine(argc, argv, from_command_line, error)) return false;
  Options loaded;
  std::vector<ConfigSetting> settings;
  if (from_command_line.help || from_command_line.version ||
      from_command_line.config_path.empty()) {
    loaded = std::move(from_command_line);
  } else if (!ApplyConfigFile(from_command_line.config_path, loaded, settings, warning, error) ||
             // The command line parsed once already; on top of the file it parses the same.
             !ParseCommandLine(argc, argv, loaded, error)) {
    return false;
  }
  ReadEnvironment(loaded);
  options = std::move(loaded);
  file_settings = std::move(settings);
  return true;
}

bool LoadOptions(int argc, const char* const* argv, Options& options, std::string& warning,
                 std::string& error) {
  std::vector<ConfigSetting> file_settings;
  return LoadOptions(argc, argv, options, file_settings, warning, error);
}

std::string SettingPlace(const std::string& path, const std::vector<ConfigSetting>& settings,
                         const std::string& key) {
  for (auto setting = settings.rbegin(); setting != settings.rend(); ++setting) {
    if (setting->key == key) return path + ":" + std::to_string(setting->line);
  }
  return path + ":" + key;
}

std::vector<std::string> SecretOptionsOnCommandLine(int argc, const char* const* argv) {
  Options ignored;
  std::string error;
  std::vector<std::string> given;
  ParseCommandLine(argc, argv, ignored, error, &given);
  std::vector<std::string> secrets;
  for (const std::string& name : given) {
    if (IsSecretKey(name) && std::find(secrets.begin(), secrets.end(), name) == secrets.end()) {
      secrets.push_back(name);
    }
  }
  return secrets;
}

}  // namespace kuv
