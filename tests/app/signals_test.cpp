#include "app/signals.h"

#include <gtest/gtest.h>

#include <csignal>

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

}  // namespace
}  // namespace kuv
