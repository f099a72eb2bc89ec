#include "app/pause_control.h"

#include <gtest/gtest.h>

#include "mining/pause.h"

namespace kuv {
namespace {

uint32_t Word(bool by_hand, bool on_battery, PauseChannel channel) {
  std::atomic<uint32_t> pause{0};
  SetPausedByHand(pause, by_hand, channel);
  SetPausedOnBattery(pause, on_battery);
  return pause.load();
}

TEST(PauseChangeText, OneLineForEachReasonThatCameOrWent) {
  const std::string battery = "on battery: BAT0 discharging";
  const std::string mains = "on mains power: AC online";
  struct Case {
    const char* name;
    uint32_t before, after;
    std::string power;
    std::string want;
  };
  const auto S = PauseChannel::kSignal;
  const auto K = PauseChannel::kKey;
  const Case kCases[] = {
      {"nothing changed", Word(false, false, S), Word(false, false, K), mains, ""},
      {"paused again by another channel", Word(true, false, S), Word(true, false, K), mains, ""},
      {"paused by signal", Word(false, false, S), Word(true, false, S), mains, "paused (SIGUSR1)"},
      {"resumed by key", Word(true, false, S), Word(false, false, K), mains, "resumed (key r)"},
      {"on battery", Word(false, false, S), Word(false, true, S), battery,
       "paused (on battery: BAT0 discharging)"},
      {"mains again", Word(false, true, S), Word(false, false, S), mains,
       "resumed (on mains power: AC online)"},
      {"resumed by hand on battery", Word(true, true, K), Word(false, true, K), battery,
       "resumed by hand (key r), but still paused: on battery: BAT0 discharging"},
      {"mains while paused by hand", Word(true, true, S), Word(true, false, S), mains,
       "on mains power: AC online; still paused by hand (SIGUSR1)"},
      {"by hand while on battery", Word(false, true, S), Word(true, true, K), battery,
       "paused by hand (key p) as well"},
      {"battery while paused by hand", Word(true, false, S), Word(true, true, S), battery,
       "on battery: BAT0 discharging; paused by hand as well (SIGUSR1)"},
      {"both at once", Word(false, false, S), Word(true, true, S), battery,
       "paused (SIGUSR1; on battery: BAT0 discharging)"},
      {"both gone at once", Word(true, true, S), Word(false, false, S), mains,
       "resumed (SIGUSR2; on mains power: AC online)"},
      {"one reason for the other", Word(true, false, S), Word(false, true, S), battery,
       "resumed by hand (SIGUSR2), but still paused: on battery: BAT0 discharging"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PauseChangeText(c.before, c.after, c.power), c.want);
  }
}

}  // namespace
}  // namespace kuv
