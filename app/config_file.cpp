#include "app/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace kuv
