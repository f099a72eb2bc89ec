#include "host/cpu_priority.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace kuv {
namespace {

TEST(CpuPriority, NamesRoundTripAndNothingElseParses) {
  for (const CpuPriority priority : {CpuPriority::kIdle, CpuPriority::kNormal}) {
    CpuPriority parsed = priority == CpuPriority::kIdle ? CpuPriority::kNormal : CpuPriority::kIdle;
    EXPECT_TRUE(ParseCpuPriority(CpuPriorityName(priority), parsed));
    EXPECT_EQ(parsed, priority);
  }
  CpuPriority untouched = CpuPriority::kNormal;
  for (const char* text : {"", "IDLE", "low", "idle ", "19"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseCpuPriority(text, untouched));
    EXPECT_EQ(untouched, CpuPriority::kNormal);
  }
}

// The policy belongs to the thread that asks: the thread beside it keeps its own.
TEST(CpuPriority, IdleIsTheCallingThreadsAloneAndNormalChangesNothing) {
  int idle_policy = -1, normal_policy = -1, untouched_policy = -1;
  std::string error;
  std::thread idle([&] {
    EXPECT_TRUE(ApplyToThisThread(CpuPriority::kIdle, error)) << error;
    idle_policy = sched_getscheduler(0);
  });
  idle.join();
  std::thread normal([&] {
    EXPECT_TRUE(ApplyToThisThread(CpuPriority::kNormal, error)) << error;
    normal_policy = sched_getscheduler(0);
  });
  normal.join();
  untouched_policy = sched_getscheduler(0);
  EXPECT_EQ(idle_policy, SCHED_IDLE);
  EXPECT_EQ(normal_policy, SCHED_OTHER);
  EXPECT_EQ(untouched_policy, SCHED_OTHER);
}

TEST(CpuPriority, ReadsTheNiceOfAnAutogroupLine) {
  struct Case {
    const char* text;
    bool ok;
    int nice;
  };
  const Case kCases[] = {
      {"/autogroup-42 nice 0\n", true, 0},   {"/autogroup-7 nice 19\n", true, 19},
      {"/autogroup-7 nice -5\n", true, -5},  {"/autogroup-7 nice 20\n", false, 0},
      {"/autogroup-7 nice -21\n", false, 0}, {"/autogroup-7 nice \n", false, 0},
      {"/autogroup-7 nice x\n", false, 0},   {"", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    int nice = 99;
    EXPECT_EQ(ParseAutogroupNice(c.text, nice), c.ok);
    if (c.ok) {
      EXPECT_EQ(nice, c.nice);
    }
  }
}

}  // namespace
}  // namespace kuv
