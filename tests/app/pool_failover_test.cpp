#include "app/pool_failover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuv {
namespace {

// Feeds a sequence of events ('f' a failed attempt or a short session, 'r' a real session) and
// writes down the pool in use after each: the switches the driver would make.
std::string Follow(size_t pool_count, const std::string& events) {
  PoolRotation rotation(pool_count);
  std::string pools;
  for (char event : events) {
    if (event == 'r') {
      rotation.RecordRealSession();
    } else if (rotation.RecordFailure()) {
      rotation.MoveTo(rotation.next());
    }
    pools += std::to_string(rotation.current());
  }
  return pools;
}

TEST(PoolRotation, SwitchesAfterThreeFailuresInARowAndWrapsToThePrimary) {
  struct Case {
    const char* name;
    size_t pools;
    std::string events;
    std::string want;
  };
  const Case kCases[] = {
      {"one pool never switches", 1, "fffffff", "0000000"},
      {"third failure moves on", 2, "fff", "001"},
      {"after the last comes the primary", 2, "ffffff", "001110"},
      {"three pools in turn", 3, "fffffffff", "001112220"},
      {"a real session clears the count", 2, "ffrff", "00000"},
      {"the count starts afresh on the new pool", 3, "fffrff", "001111"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Follow(c.pools, c.events), c.want);
  }
}

TEST(PoolRotation, ProbesEveryEarlierPoolPrimaryFirst) {
  PoolRotation rotation(4);
  EXPECT_TRUE(rotation.ProbeOrder().empty());
  rotation.MoveTo(3);
  EXPECT_EQ(rotation.ProbeOrder(), (std::vector<size_t>{0, 1, 2}));
  rotation.MoveTo(1);
  EXPECT_EQ(rotation.ProbeOrder(), (std::vector<size_t>{0}));
}

// The three settings read from the environment, side by side: the silence limit and the probe
// interval need a positive number, the suspend grace takes any number it can read.
TEST(WatchdogSettings, EachFallsBackToItsDefaultByItsOwnRule) {
  struct Case {
    const char* text;
    int64_t silence, grace, probe;
  };
  const Case kCases[] = {
      {nullptr, 600, 60, 60}, {"", 600, 60, 60},   {"abc", 600, 60, 60},
      {"0", 600, 0, 60},      {"-5", 600, -5, 60}, {"1", 1, 1, 1},
      {"30abc", 30, 30, 30},  {" 7", 7, 7, 7},     {"90s", 90, 90, 90},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    EXPECT_EQ(SilenceLimitFromText(c.text), c.silence);
    EXPECT_EQ(SuspendGraceFromText(c.text), c.grace);
    EXPECT_EQ(ProbeIntervalFromText(c.text), c.probe);
  }
}

StratumJob JobFrom(uint64_t source, const std::string& id) {
  StratumJob job;
  job.job_id = PeerText(id);
  job.ntime = 0x5f000000;
  job.extranonce2_hex = "00000000";
  job.source = source;
  return job;
}

std::vector<std::string> QueuedIds(const StratumClient& client) {
  std::vector<std::string> ids;
  for (const QueuedSubmit& submit : client.QueuedSubmits()) ids.push_back(submit.job_id.raw());
  return ids;
}

StratumSettings PoolAt(const std::string& host, uint16_t port) {
  StratumSettings settings;
  settings.host = host;
  settings.port = port;
  settings.user = "user";
  settings.password = "x";
  return settings;
}

// A worker may still be finishing the old pool's job when the driver has moved on: that
// share must not be sent to the new pool, whose job ids may well coincide.
TEST(ShareRouter, AShareOfALeftConnectionNeverReachesTheNewOne) {
  StratumClient old_pool(PoolAt("a", 1));
  StratumClient new_pool(PoolAt("b", 2));
  ShareRouter router;
  router.SetTarget(&old_pool, 1);
  router.Route(JobFrom(1, "1001"), 7);
  router.SetTarget(&new_pool, 2);
  router.Route(JobFrom(1, "1001"), 8);
  router.Route(JobFrom(2, "1001"), 9);
  router.Route(JobFrom(1, "1002"), 10);

  EXPECT_EQ(QueuedIds(old_pool), (std::vector<std::string>{"1001"}));
  ASSERT_EQ(QueuedIds(new_pool), (std::vector<std::string>{"1001"}));
  EXPECT_EQ(new_pool.QueuedSubmits().front().nonce_hex, "00000009");
  EXPECT_EQ(router.TakeDropped(), 2u);
  EXPECT_EQ(router.TakeDropped(), 0u);

  router.SetTarget(nullptr, 3);  // no connection at all: nothing is queued anywhere
  router.Route(JobFrom(3, "1003"), 11);
  EXPECT_EQ(router.TakeDropped(), 1u);
  EXPECT_EQ(QueuedIds(new_pool).size(), 1u);
}

// The driver ends a session before it reconnects the same client: the old session's shares,
// whether queued before the end or found after it, never go out on the new connection, and
// every one of them is counted.
TEST(ShareRouter, AReconnectionOfTheSameClientIsANewSession) {
  StratumClient pool(PoolAt("a", 1));
  ShareRouter router;
  router.SetTarget(&pool, 1);
  router.Route(JobFrom(1, "old"), 1);  // queued while the session was up

  router.SetTarget(nullptr, 0);        // the session ended
  router.Route(JobFrom(1, "old"), 2);  // a worker still on the withdrawn job
  EXPECT_EQ(pool.DropSubmits(), 1u);

  router.SetTarget(&pool, 2);  // the same client, connected again
  router.Route(JobFrom(1, "old"), 3);
  router.Route(JobFrom(2, "new"), 4);
  EXPECT_EQ(QueuedIds(pool), (std::vector<std::string>{"new"}));
  EXPECT_EQ(router.TakeDropped(), 2u);
}

}  // namespace
}  // namespace kuv
