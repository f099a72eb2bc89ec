#include "host/power_supply.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace kuv {
namespace {

// A machine has a handful of supplies; the cap keeps a strange directory from costing every
// poll more than that, and taking the lowest names keeps the answer the same each time.
constexpr size_t kMostEntries = 32;
// Every value the kernel writes here is a short word: a file that fills this holds none.
constexpr size_t kMostBytes = 64;
constexpr size_t kLongestShownName = 32;

enum class Kind { kMains, kUsb, kBattery, kOther };
enum class Online { kOffline, kOnline };
enum class Status { kCharging, kDischarging, kFull, kNotCharging, kUnknown };
enum class Scope { kSystem, kDevice };

template <typename T>
struct Word {
  std::string_view text;
  T meaning;
};

// The kernel's names for the types; some drivers still give a charger the name of its USB
// kind rather than "USB".
constexpr Word<Kind> kTypes[] = {
    {"Mains", Kind::kMains},   {"Battery", Kind::kBattery}, {"USB", Kind::kUsb},
    {"USB_DCP", Kind::kUsb},   {"USB_CDP", Kind::kUsb},     {"USB_ACA", Kind::kUsb},
    {"USB_C", Kind::kUsb},     {"USB_PD", Kind::kUsb},      {"USB_PD_DRP", Kind::kUsb},
    {"UPS", Kind::kOther},     {"Wireless", Kind::kOther},  {"BrickID", Kind::kOther},
    {"Unknown", Kind::kOther},
};
// 2 is a USB Power Delivery source online with a programmable voltage.
constexpr Word<Online> kOnlineStates[] = {
    {"0", Online::kOffline}, {"1", Online::kOnline}, {"2", Online::kOnline}};
constexpr Word<Status> kStatuses[] = {
    {"Charging", Status::kCharging}, {"Discharging", Status::kDischarging},
    {"Full", Status::kFull},         {"Not charging", Status::kNotCharging},
    {"Unknown", Status::kUnknown},
};
constexpr Word<Scope> kScopes[] = {
    {"System", Scope::kSystem}, {"Device", Scope::kDevice}, {"Unknown", Scope::kSystem}};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};

// The console gets a name as printable ASCII only, so that an entry cannot send the terminal
// a command or forge a log line.
std::string Shown(std::string_view name) {
  std::string shown(name.substr(0, kLongestShownName));
  for (char& c : shown) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) c = '?';
  }
  return shown;
}

std::string CannotBeRead(const std::string& what, int error_number) {
  return what + " cannot be read: " + std::strerror(error_number);
}

// Up to kMostBytes of `file` in the supply's directory; false with the problem, for the
// detail, otherwise.
bool ReadText(int supply_fd, const std::string& path, const char* file, std::string& text,
              std::string& problem) {
  // Non-blocking, so that a FIFO opens at once instead of waiting for a writer; it is then
  // refused as no regular file.
  const FileDescriptor fd(openat(supply_fd, file, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (fd.get() < 0 || fstat(fd.get(), &status) != 0) {
    problem = CannotBeRead(path, errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    problem = path + " is not a regular file";
    return false;
  }
  char buffer[kMostBytes];
  size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t count = read(fd.get(), buffer + got, sizeof buffer - got);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      problem = CannotBeRead(path, errno);
      return false;
    }
    got += size_t(count);
  }
  text.assign(buffer, got);
  return true;
}

// The meaning of the word `file` holds, trailing blanks trimmed; false with the problem when
// it cannot be read or holds another word, or more than any word.
template <typename T, size_t N>
bool ReadWord(int supply_fd, const std::string& shown_name, const char* file, const char* what,
              const Word<T> (&words)[N], T& meaning, std::string& problem) {
  const std::string path = shown_name + "/" + file;
  std::string text;
  if (!ReadText(supply_fd, path, file, text, problem)) return false;
  if (text.size() < kMostBytes) {
    const std::string_view word =
        std::string_view(text).substr(0, text.find_last_not_of(" \t\n\r\v\f") + 1);
    for (const Word<T>& known : words) {
      if (known.text == word) {
        meaning = known.meaning;
        return true;
      }
    }
  }
  problem = path + " holds no " + what + " it knows";
  return false;
}

// A wireless mouse or a game pad reports its own battery, discharging whatever powers the
// machine. Most supplies have no scope at all: they are the system's.
bool IsPeripheral(int supply_fd, const std::string& shown_name) {
  Scope scope = Scope::kSystem;
  std::string no_scope;
  return ReadWord(supply_fd, shown_name, "scope", "scope", kScopes, scope, no_scope) &&
         scope == Scope::kDevice;
}

// The first of each kind of evidence, in name order, as it will read in the detail.
struct Evidence {
  bool battery = false;
  std::string discharging;    // "BAT0 discharging"
  std::string online;         // "AC online", for a Mains or USB supply
  std::string mains_offline;  // "AC offline"
  std::string battery_state;  // "BAT0 charging", "BAT0 full", "BAT0 not charging"
  std::string unknown_kind;   // the problem with a supply whose type is not known
  std::string problem;        // the first problem of any kind
};

void KeepFirst(std::string& kept, const std::string& text) {
  if (kept.empty()) kept = text;
}

void Examine(int directory_fd, const std::string& name, Evidence& evidence) {
  const std::string shown = Shown(name);
  // O_DIRECTORY follows the symlink sysfs makes of each supply, and refuses anything else
  // (a FIFO included) without opening it.
  const FileDescriptor fd(
      openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  Kind kind = Kind::kOther;
  std::string problem;
  if (fd.get() < 0) {
    problem = CannotBeRead(shown, errno);
  } else if (IsPeripheral(fd.get(), shown)) {
    return;
  } else {
    ReadWord(fd.get(), shown, "type", "type", kTypes, kind, problem);
  }
  if (!problem.empty()) {
    KeepFirst(evidence.unknown_kind, problem);
    KeepFirst(evidence.problem, problem);
    return;
  }
  switch (kind) {
    case Kind::kMains:
    case Kind::kUsb: {
      Online online = Online::kOffline;
      if (!ReadWord(fd.get(), shown, "online", "online state", kOnlineStates, online, problem)) {
        KeepFirst(evidence.problem, problem);
      } else if (online == Online::kOnline) {
        KeepFirst(evidence.online, shown + " online");
      } else if (kind == Kind::kMains) {
        // A USB port with nothing plugged in is offline on a machine on mains just as well.
        KeepFirst(evidence.mains_offline, shown + " offline");
      }
      return;
    }
    case Kind::kBattery: {
      evidence.battery = true;
      Status status = Status::kUnknown;
      if (!ReadWord(fd.get(), shown, "status", "status", kStatuses, status, problem)) {
        KeepFirst(evidence.problem, problem);
        return;
      }
      switch (status) {
        case Status::kDischarging:
          KeepFirst(evidence.discharging, shown + " discharging");
          break;
        case Status::kCharging:
          KeepFirst(evidence.battery_state, shown + " charging");
          break;
        case Status::kFull:
          KeepFirst(evidence.battery_state, shown + " full");
          break;
        case Status::kNotCharging:
          KeepFirst(evidence.battery_state, shown + " not charging");
          break;
        case Status::kUnknown:
          KeepFirst(evidence.problem, shown + " says its status is Unknown");
          break;
      }
      return;
    }
    case Kind::kOther:
      return;
  }
}

PowerReading Decide(const Evidence& evidence) {
  if (!evidence.discharging.empty()) return {PowerSource::kBattery, evidence.discharging};
  if (!evidence.battery) {
    // An entry of unknown type might be the battery.
    if (!evidence.unknown_kind.empty()) return {PowerSource::kUnknown, evidence.unknown_kind};
    return {PowerSource::kMains, "no battery"};
  }
  if (!evidence.online.empty()) return {PowerSource::kMains, evidence.online};
  if (!evidence.mains_offline.empty()) return {PowerSource::kBattery, evidence.mains_offline};
  if (!evidence.battery_state.empty()) return {PowerSource::kMains, evidence.battery_state};
  return {PowerSource::kUnknown, evidence.problem};
}

PowerReading Read(const std::string& directory) {
  const std::unique_ptr<DIR, DirectoryCloser> listing(opendir(directory.c_str()));
  if (!listing) return {PowerSource::kUnknown, CannotBeRead(directory, errno)};
  // The lowest names, sorted, kept bounded while reading a directory of any size.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return {PowerSource::kUnknown, CannotBeRead(directory, errno)};
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto at = std::upper_bound(names.begin(), names.end(), name);
    if (names.size() == kMostEntries && at == names.end()) continue;
    names.insert(at, name);
    if (names.size() > kMostEntries) names.pop_back();
  }
  Evidence evidence;
  for (const std::string& name : names) Examine(dirfd(listing.get()), name, evidence);
  return Decide(evidence);
}

}  // namespace

PowerReading ReadPowerSupply(const std::string& directory) {
  try {
    return Read(directory);
  } catch (const std::bad_alloc&) {
    // Short enough to need no allocation of its own.
    return {PowerSource::kUnknown, "out of memory"};
  }
}

}  // namespace kuv
