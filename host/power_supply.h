// Whether the machine runs on mains or on its battery, as the kernel's power-supply class
// shows it: --pause-on-battery asks every few seconds.
#pragma once

#include <string>

namespace kuv {

enum class PowerSource { kMains, kBattery, kUnknown };

struct PowerReading {
  PowerSource source = PowerSource::kUnknown;
  // Why, for the log: "AC online", "BAT0 discharging", "AC offline", "no battery", "BAT0
  // charging"; for kUnknown, what could not be read ("/x/y cannot be read: No such file or
  // directory", "BAT0/status holds no status it knows").
  std::string detail;
};

// Reads a Linux power-supply class directory (normally /sys/class/power_supply), each entry
// one supply, symlinks followed; at most 32 entries, the first in name order.
// - kBattery when a battery's status is Discharging, or when a Mains supply's online reads 0
//   and no Mains or USB supply reads online.
// - Otherwise kMains: "no battery" for a machine without one, whatever else it lists; else
//   the evidence, a supply online or, without any mains reading, the battery's status.
// - kUnknown when the directory cannot be read, or when there is a battery and nothing
//   usable to go by (or, with no battery, an entry of unknown type); the first problem.
// A peripheral's battery (scope "Device": a mouse, a game pad) is not the machine's and is
// left out. Only regular files are read, at most 64 bytes of each, opened without blocking;
// a value other than the kernel's words is a problem. Entry names reach the detail as
// printable ASCII ('?' for any other byte), cut at 32 characters. Never throws.
PowerReading ReadPowerSupply(const std::string& directory);

}  // namespace kuv
