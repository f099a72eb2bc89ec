#include "app/signals.h"

#include <gtest/gtest.h>

#include <csignal>

#include "mining/pause.h"

namespace kuv {
namespace {

TEST(Signal, OnSignalClearsTheFlagAndToleratesNone) {
  std::atomic<bool> running{true};
  g_running = nullptr;
  OnSignal(SIGINT);  // no flag yet: nothing to do, no crash
  g_running = &running;
  OnSignal(SIGTERM);
  EXPECT_FALSE(running);
  OnSignal(SIGINT);  // a second signal does the same
  EXPECT_FALSE(running);
  g_running = nullptr;
}

TEST(Signal, RealSignalsStopTheModeAndOutliveIt) {
  std::atomic<bool> running{true};
  {
    const StopOnSignal stop_on_signal(running);
    EXPECT_EQ(g_running, &running);
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_FALSE(running);
    running = true;
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_FALSE(running);
  }
  EXPECT_EQ(g_running, nullptr);
  // Still handled once the mode is over: the process lives on and no flag is touched.
  running = true;
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(running);
}

// The last signal of a storm decides, and once the mode is over a late one neither pauses
// anything nor ends the process.
TEST(Signal, Usr1PausesUsr2ResumesAndTheLastOfAStormHolds) {
  std::atomic<uint32_t> pause{0};
  {
    const PauseOnSignal pause_on_signal(pause);
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_TRUE(PausedByHand(pause.load()));
    EXPECT_EQ(HandChangeName(pause.load()), "SIGUSR1");
    SetPausedOnBattery(pause, true);
    ASSERT_EQ(raise(SIGUSR2), 0);
    EXPECT_FALSE(PausedByHand(pause.load()));
    EXPECT_TRUE(PausedOnBattery(pause.load()));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(raise(i % 2 == 0 ? SIGUSR2 : SIGUSR1), 0);
    EXPECT_TRUE(PausedByHand(pause.load()));
    SetPausedOnBattery(pause, false);
    ASSERT_EQ(raise(SIGUSR2), 0);
    EXPECT_EQ(pause.load() & (kPausedByHand | kPausedOnBattery), 0u);
  }
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_FALSE(Paused(pause.load()));
}

}  // namespace
}  // namespace kuv
