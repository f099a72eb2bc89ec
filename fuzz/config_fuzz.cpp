// Fuzzes the configuration file's parser and the settings it yields, as a file an editor
// left in any state would reach them. Besides the sanitizers' checks it verifies that a
// failure names the file, that every setting is one trimmed line's worth of text, that every
// value comes back unchanged when written in quotes with the documented escapes, that the
// key's invisible characters are named exactly when it is not plain printable ASCII, and
// that applying the settings through the option table fails only with a message naming the
// file and line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/config_file.h"
#include "app/invisible_characters.h"
#include "app/options.h"

namespace {

constexpr const char* kPath = "fuzz.conf";

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool NamesTheFile(const std::string& error) {
  const std::string path = kPath;
  return error.starts_with(path + ":") || error.starts_with("the configuration file " + path + " ");
}

bool Trimmed(std::string_view text) {
  return text.empty() ||
         (text.front() != ' ' && text.front() != '\t' && text.back() != ' ' && text.back() != '\t');
}

bool HasLineEndOrControl(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// `key = "value"` with only \" and \\ escaped, as the README says every value may be written.
std::string Quoted(const kuv::ConfigSetting& setting) {
  std::string line = setting.key + " = \"";
  for (char c : setting.value) {
    if (c == '"' || c == '\\') line += '\\';
    line += c;
  }
  return line + "\"  # quoted\n";
}

void CheckSetting(const kuv::ConfigSetting& setting, int previous_line) {
  Check(!setting.key.empty(), "empty key");
  Check(setting.line > previous_line, "lines out of order");
  Check(Trimmed(setting.key), "key not trimmed");
  Check(!HasLineEndOrControl(setting.key) && !HasLineEndOrControl(setting.value),
        "control byte or line end in a setting");
  Check(setting.key.find('=') == std::string::npos, "'=' in a key");

  std::vector<kuv::ConfigSetting> again;
  std::string error;
  // On a second line, where a byte order mark stays part of the key.
  Check(kuv::ParseConfigText(kPath, "\n" + Quoted(setting), again, error), "quoted value refused");
  Check(again.size() == 1 && again[0].key == setting.key && again[0].value == setting.value,
        "quoted value read back differently");

  const std::string shown = kuv::ShowInvisible(setting.key);
  for (unsigned char c : shown) Check(c >= 0x20 && c < 0x7f, "shown key not printable ASCII");
  Check(kuv::NameFirstInvisible(setting.key).empty() == (shown == setting.key),
        "an invisible character unnamed, or a visible one named");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<kuv::ConfigSetting> settings;
  std::string error;
  if (!kuv::ParseConfigText(kPath, text, settings, error)) {
    Check(NamesTheFile(error), "a parse error that does not name the file");
    return 0;
  }
  int previous_line = 0;
  for (const kuv::ConfigSetting& setting : settings) {
    CheckSetting(setting, previous_line);
    previous_line = setting.line;
  }
  kuv::Options options;
  if (!kuv::ApplySettings(kPath, settings, options, error)) {
    Check(error.starts_with(std::string(kPath) + ":"), "a setting's error without its line");
  } else {
    Check(!options.pools.empty(), "no pool");
  }
  return 0;
}
