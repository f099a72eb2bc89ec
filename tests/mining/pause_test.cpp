#include "mining/pause.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kuv {
namespace {

TEST(Pause, EachReasonIsHeldApartAndTheLastChangeByHandIsNamed) {
  std::atomic<uint32_t> pause{0};
  EXPECT_FALSE(Paused(pause.load()));
  EXPECT_EQ(HandChangeName(pause.load()), "");
  struct Step {
    const char* name;
    void (*change)(std::atomic<uint32_t>&);
    bool paused, by_hand, on_battery;
    const char* hand_name;
  };
  const Step kSteps[] = {
      {"SIGUSR1", [](auto& p) { SetPausedByHand(p, true, PauseChannel::kSignal); }, true, true,
       false, "SIGUSR1"},
      {"on battery", [](auto& p) { SetPausedOnBattery(p, true); }, true, true, true, "SIGUSR1"},
      {"key r", [](auto& p) { SetPausedByHand(p, false, PauseChannel::kKey); }, true, false, true,
       "key r"},
      {"mains", [](auto& p) { SetPausedOnBattery(p, false); }, false, false, false, "key r"},
      {"api pause", [](auto& p) { SetPausedByHand(p, true, PauseChannel::kApi); }, true, true,
       false, "POST /api/pause"},
      {"api resume", [](auto& p) { SetPausedByHand(p, false, PauseChannel::kApi); }, false, false,
       false, "POST /api/resume"},
      {"SIGUSR2", [](auto& p) { SetPausedByHand(p, false, PauseChannel::kSignal); }, false, false,
       false, "SIGUSR2"},
      {"key p", [](auto& p) { SetPausedByHand(p, true, PauseChannel::kKey); }, true, true, false,
       "key p"},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.change(pause);
    const uint32_t word = pause.load();
    EXPECT_EQ(Paused(word), step.paused);
    EXPECT_EQ(PausedByHand(word), step.by_hand);
    EXPECT_EQ(PausedOnBattery(word), step.on_battery);
    EXPECT_EQ(HandChangeName(word), step.hand_name);
  }
}

// Changes by hand from several threads at once (signals, keys, the API) never lose the
// battery reason set meanwhile, and the word always ends as the last change left it.
TEST(Pause, ConcurrentChangesKeepTheOtherReason) {
  std::atomic<uint32_t> pause{0};
  SetPausedOnBattery(pause, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pause, t] {
      for (int i = 0; i < 20000; ++i)
        SetPausedByHand(pause, (i + t) % 2 == 0, t % 2 ? PauseChannel::kApi : PauseChannel::kKey);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(PausedOnBattery(pause.load()));
  SetPausedByHand(pause, false, PauseChannel::kSignal);
  EXPECT_EQ(HandChangeName(pause.load()), "SIGUSR2");
  EXPECT_TRUE(Paused(pause.load()));
}

}  // namespace
}  // namespace kuv
