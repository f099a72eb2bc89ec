/*
 * Checks when block notifications lead to a refresh of the miner's work, and which ZMQ endpoints
 * count as local to this machine. The refresh tests feed one object block hashes, tips and clock
 * readings given as plain numbers, so they neither sleep nor open a socket. Each result depends on
 * the calls before it: Notify and SetTip change what is pending, and TakeDue consumes it once
 * enough time has passed.
 */
#include "solo/hashblock_subscriber.h"

#include <gtest/gtest.h>

#include <string>

namespace kuv {
namespace {

Hash32 Block(uint8_t tag) {
  Hash32 hash{};
  hash.fill(tag);
  return hash;
}

// One timeline of notifications, tip changes and the driver's look, with what each gives.
TEST(NotifiedRefresh, IgnoresTheTipAndSpacesRefreshesHalfASecondApart) {
  enum Op { kNotify, kSetTip, kTakeDue };
  struct Step {
    const char* name;
    Op op;
    // Read by kNotify and kSetTip; kTakeDue rows leave it 0.
    uint8_t block;
    // Read by kTakeDue alone, so the 0 in the other rows is not a moment in time.
    int64_t now_ms;
    bool want;
  };
  const Step steps[] = {
      {"nothing notified yet", kTakeDue, 0, 0, false},
      {"the tip the work builds on", kSetTip, 'a', 0, false},
      {"a notification naming it is old news", kNotify, 'a', 0, false},
      {"so no refresh is due", kTakeDue, 0, 10, false},
      {"a new block wakes the driver", kNotify, 'b', 0, true},
      {"more of a burst do not wake it again", kNotify, 'b', 0, false},
      {"the first refresh of a burst comes at once", kTakeDue, 0, 1000, true},
      {"taken: nothing pending", kTakeDue, 0, 1600, false},
      {"the next news wakes the driver", kNotify, 'c', 0, true},
      {"but waits for half a second after the last refresh", kTakeDue, 0, 1499, false},
      {"folded into one refresh then", kTakeDue, 0, 1500, true},
      {"a refresh that brought the notified block", kNotify, 'd', 0, true},
      {"makes the pending one needless", kSetTip, 'd', 0, false},
      {"so none is due", kTakeDue, 0, 5000, false},
      {"news", kNotify, 'e', 0, true},
      {"then the tip named again", kNotify, 'd', 0, false},
      {"still leaves the news pending", kTakeDue, 0, 5000, true},
      {"news again", kNotify, 'f', 0, true},
      {"a tip other than the notified block", kSetTip, 'g', 0, false},
      {"leaves it pending", kTakeDue, 0, 6000, true},
  };
  // One object lives through the whole table, so moving or dropping a row changes what later rows
  // should give.
  NotifiedRefresh refresh;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    switch (step.op) {
      case kNotify:
        EXPECT_EQ(refresh.Notify(Block(step.block)), step.want);
        break;
      case kSetTip:
        refresh.SetTip(Block(step.block));
        break;
      case kTakeDue:
        EXPECT_EQ(refresh.TakeDue(step.now_ms), step.want);
        break;
    }
  }
}

TEST(NotifiedRefresh, AFloodOfNewsCostsTwoRefreshesASecond) {
  NotifiedRefresh refresh;
  refresh.SetTip(Block(0));
  int refreshes = 0;
  for (int64_t now = 0; now < 10000; ++now) {  // one notification a millisecond, ten seconds
    // The tag runs from 1 to 200 and so always differs from the tip's 0; none of these counts as
    // old news.
    refresh.Notify(Block(uint8_t(1 + now % 200)));
    if (now % 200 == 0 && refresh.TakeDue(now)) ++refreshes;  // the driver's 200 ms look
  }
  // Half a second after a refresh is first noticed at the look 600 ms later, so refreshes at 0,
  // 600 and on to 9600 make 17, inside both bounds.
  EXPECT_LE(refreshes, 20);
  EXPECT_GE(refreshes, 10);
}

TEST(ZmqEndpoint, OnlyIpcAndLoopbackTcpCountAsThisMachine) {
  struct Case {
    const char* endpoint;
    bool local;
  };
  const Case kCases[] = {
      {"tcp://127.0.0.1:28332", true},
      {"tcp://127.255.0.9:1", true},
      {"tcp://[::1]:28332", true},
      {"tcp://localhost:28332", true},
      {"tcp://LocalHost:28332", true},
      {"ipc:///run/kuvd/zmq.sock", true},
      {"ipc://@abstract", true},
      {"tcp://10.0.0.5:28332", false},
      {"tcp://128.0.0.1:28332", false},
      {"tcp://node.example:28332", false},
      {"tcp://localhost.:28332", false},
      {"tcp://127.1:28332", false},  // not dotted in full: not taken on trust
      {"tcp://[::ffff:127.0.0.1]:28332", false},
      {"tcp://eth0;127.0.0.1:28332", false},
      {"tcp://127.0.0.1;10.0.0.5:28332", false},
      {"tcp://:28332", false},
      {"pgm://127.0.0.1;239.192.1.1:5555", false},
      {"ws://127.0.0.1:28332", false},
      {"TCP://127.0.0.1:28332", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(ZmqEndpointIsLocal(c.endpoint), c.local);
  }
}

}  // namespace
}  // namespace kuv
