#include "host/power_supply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace kuv {
namespace {

// A supply as sysfs shows it: a directory of one-line files.
struct FakeSupply {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // name, contents
};

FakeSupply Mains(std::string name, std::string online) {
  return {std::move(name), {{"type", "Mains\n"}, {"online", online + "\n"}}};
}
FakeSupply Usb(std::string name, std::string online) {
  return {std::move(name), {{"type", "USB\n"}, {"online", online + "\n"}}};
}
FakeSupply Battery(std::string name, std::string status) {
  return {std::move(name), {{"type", "Battery\n"}, {"status", status + "\n"}}};
}
// A wireless mouse's battery.
FakeSupply Peripheral(std::string name, std::string status) {
  return {std::move(name),
          {{"type", "Battery\n"}, {"scope", "Device\n"}, {"status", status + "\n"}}};
}

class PowerSupplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kuv-power-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A class directory of its own holding `supplies`, each a symlink to a directory elsewhere
  // as in sysfs, made in the order given; its path.
  std::string Build(const std::vector<FakeSupply>& supplies) {
    const std::string base = root_ + "/" + std::to_string(built_++);
    const std::string directory = base + "/class";
    std::filesystem::create_directories(directory);
    for (const FakeSupply& supply : supplies) {
      const std::string device = base + "/devices/" + supply.name;
      std::filesystem::create_directories(device);
      for (const auto& [file, contents] : supply.files) {
        std::ofstream(device + "/" + file, std::ios::binary) << contents;
      }
      EXPECT_EQ(symlink(device.c_str(), (directory + "/" + supply.name).c_str()), 0);
    }
    return directory;
  }
  std::string root_;
  int built_ = 0;
};

struct Case {
  const char* name;
  std::vector<FakeSupply> supplies;
  PowerSource source;
  std::string detail;
};

void ExpectReading(const std::string& directory, PowerSource source, const std::string& detail) {
  const PowerReading reading = ReadPowerSupply(directory);
  EXPECT_EQ(reading.source, source);
  EXPECT_EQ(reading.detail, detail);
}

TEST_F(PowerSupplyTest, TellsMainsFromBattery) {
  const PowerSource kMains = PowerSource::kMains;
  const PowerSource kBattery = PowerSource::kBattery;
  const Case kCases[] = {
      {"laptop on mains", {Mains("AC", "1"), Battery("BAT0", "Charging")}, kMains, "AC online"},
      {"laptop on battery",
       {Mains("AC", "0"), Battery("BAT0", "Discharging")},
       kBattery,
       "BAT0 discharging"},
      {"discharging while mains says online",
       {Mains("AC", "1"), Battery("BAT0", "Discharging")},
       kBattery,
       "BAT0 discharging"},
      {"mains offline outweighs a full battery",
       {Mains("AC", "0"), Battery("BAT0", "Full")},
       kBattery,
       "AC offline"},
      {"the first offline mains in name order",
       {Mains("ADP2", "0"), Mains("ADP1", "0"), Mains("ADP3", "0"), Battery("BAT0", "Full")},
       kBattery,
       "ADP1 offline"},
      {"any battery discharging",
       {Mains("AC", "1"), Battery("BAT0", "Full"), Battery("BAT1", "Discharging")},
       kBattery,
       "BAT1 discharging"},
      {"desktop with no supplies", {}, kMains, "no battery"},
      {"desktop with a UPS on its battery",
       {{"ups", {{"type", "UPS\n"}, {"status", "Discharging\n"}, {"online", "0\n"}}}},
       kMains,
       "no battery"},
      {"desktop with a mains entry offline", {Mains("AC", "0")}, kMains, "no battery"},
      {"desktop with a wireless mouse",
       {Peripheral("hid-mouse", "Discharging")},
       kMains,
       "no battery"},
      {"laptop on mains with a wireless mouse",
       {Mains("AC", "1"), Battery("BAT0", "Charging"), Peripheral("hid-mouse", "Discharging")},
       kMains,
       "AC online"},
      {"USB-C charger online, AC offline",
       {Mains("AC", "0"), Battery("BAT0", "Charging"), Usb("ucsi-source-psy-USBC000:001", "1")},
       kMains,
       "ucsi-source-psy-USBC000:001 online"},
      {"USB-C Power Delivery online at a programmable voltage",
       {Mains("AC", "0"), Battery("BAT0", "Charging"), Usb("tcpm-source", "2")},
       kMains,
       "tcpm-source online"},
      {"an empty USB port is no sign of battery",
       {Battery("BAT0", "Charging"), Usb("usb-port", "0")},
       kMains,
       "BAT0 charging"},
      {"no mains entry, battery full", {Battery("BAT0", "Full")}, kMains, "BAT0 full"},
      {"no mains entry, battery held at a threshold",
       {Battery("BAT0", "Not charging")},
       kMains,
       "BAT0 not charging"},
      {"garbage mains, the battery still tells",
       {Mains("AC", "yes"), Battery("BAT0", "Charging")},
       kMains,
       "BAT0 charging"},
      {"one battery garbage, the other discharging",
       {Battery("BAT0", "Frobbing"), Battery("BAT1", "Discharging")},
       kBattery,
       "BAT1 discharging"},
      {"trailing blanks trimmed",
       {Battery("BAT0", "Discharging \t\r")},
       kBattery,
       "BAT0 discharging"},
      {"control bytes in a name",
       {Battery("BAT\x1b]0;owned\x07", "Discharging")},
       kBattery,
       "BAT?]0;owned? discharging"},
      {"bytes beyond ASCII in a name",
       {Battery("BAT\xc3\xa9", "Discharging")},
       kBattery,
       "BAT?? discharging"},
      {"a long name cut to 32 characters",
       {Battery(std::string(40, 'B'), "Discharging")},
       kBattery,
       std::string(32, 'B') + " discharging"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectReading(Build(c.supplies), c.source, c.detail);
  }
}

TEST_F(PowerSupplyTest, KnowsNothingWhenABatteryGivesNothingUsableAndSaysWhy) {
  const PowerSource kUnknown = PowerSource::kUnknown;
  const Case kCases[] = {
      {"status not a word it knows",
       {Battery("BAT0", "Frobbing")},
       kUnknown,
       "BAT0/status holds no status it knows"},
      {"status with a leading blank",
       {Battery("BAT0", " Discharging")},
       kUnknown,
       "BAT0/status holds no status it knows"},
      {"status missing",
       {{"BAT0", {{"type", "Battery\n"}}}},
       kUnknown,
       "BAT0/status cannot be read: No such file or directory"},
      {"status Unknown", {Battery("BAT0", "Unknown")}, kUnknown, "BAT0 says its status is Unknown"},
      // Its first 64 bytes, blanks trimmed, would read as a status.
      {"a huge status file",
       {Battery("BAT0", "Discharging" + std::string(1 << 20, ' '))},
       kUnknown,
       "BAT0/status holds no status it knows"},
      {"the first problem in name order",
       {Mains("AC", "yes"), {"BAT0", {{"type", "Battery\n"}}}},
       kUnknown,
       "AC/online holds no online state it knows"},
      {"type not a word it knows, so perhaps a battery",
       {{"BAT0", {{"type", "Batery\n"}, {"status", "Discharging\n"}}}},
       kUnknown,
       "BAT0/type holds no type it knows"},
      {"type missing",
       {Mains("AC", "1"), {"BAT0", {{"status", "Discharging\n"}}}},
       kUnknown,
       "BAT0/type cannot be read: No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectReading(Build(c.supplies), c.source, c.detail);
  }
}

TEST_F(PowerSupplyTest, MissingDirectoryIsUnknownWithItsPathAndReason) {
  const std::string missing = root_ + "/none";
  ExpectReading(missing, PowerSource::kUnknown,
                missing + " cannot be read: No such file or directory");
}

TEST_F(PowerSupplyTest, EntriesThatAreNoSupplyDirectory) {
  const std::string laptop = Build({Mains("AC", "1"), Battery("BAT0", "Charging")});
  std::ofstream(laptop + "/README") << "Mains\n";
  ASSERT_EQ(symlink((root_ + "/gone").c_str(), (laptop + "/BAT1").c_str()), 0);
  ExpectReading(laptop, PowerSource::kMains, "AC online");

  const std::string dangling = Build({});
  ASSERT_EQ(symlink((root_ + "/gone").c_str(), (dangling + "/BAT0").c_str()), 0);
  ExpectReading(dangling, PowerSource::kUnknown, "BAT0 cannot be read: No such file or directory");
}

TEST_F(PowerSupplyTest, FifoStatusIsRefusedWithoutBlocking) {
  const std::string directory = Build({{"BAT0", {{"type", "Battery\n"}}}});
  const std::string fifo = directory + "/BAT0/status";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return ReadPowerSupply(directory); });
  if (reading.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
    ADD_FAILURE() << "blocked on the FIFO";
    // A writer coming and going lets a blocked open or read return, so the test ends.
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
  }
  const PowerReading got = reading.get();
  EXPECT_EQ(got.source, PowerSource::kUnknown);
  EXPECT_EQ(got.detail, "BAT0/status is not a regular file");
}

TEST_F(PowerSupplyTest, ReadsThe32FirstEntriesInNameOrder) {
  // Made after the others, so that a directory's own order is unlikely to put it first.
  std::vector<FakeSupply> supplies;
  for (int i = 10; i < 110; ++i) supplies.push_back(Usb("usb" + std::to_string(i), "0"));
  supplies.push_back(Battery("BAT0", "Discharging"));
  ExpectReading(Build(supplies), PowerSource::kBattery, "BAT0 discharging");

  supplies.clear();
  for (int i = 10; i < 42; ++i) supplies.push_back(Usb("usb" + std::to_string(i), "0"));
  supplies.push_back(Battery("zzz-battery", "Discharging"));
  // The 33rd by name is not read.
  ExpectReading(Build(supplies), PowerSource::kMains, "no battery");
}

}  // namespace
}  // namespace kuv
