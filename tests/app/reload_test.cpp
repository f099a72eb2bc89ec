/*
 * Checks how an edited config file reaches a miner that is already running: which option changes
 * are reported as needing a restart, and what a reload request takes over, refuses or retries. The
 * reload tests write a real file, load the starting options from it, rewrite it, set the global
 * request flag by hand and call Take with a made-up clock, so no signal is raised and no time is
 * waited for. Since that flag is shared by the whole process, the fixture clears it around each
 * test. Outcomes are read from the returned options, the reloader's running settings, the captured
 * log and a status server callback that stands in for the real one.
 */
#include "app/reload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/signals.h"
#include "base/log.h"
#include "config_dir.h"

namespace kuv {
namespace {

TEST(ChangesNeedingRestart, NamesWhatARunningMinerCannotTake) {
  struct Case {
    const char* name;
    void (*change)(Options& options);
    bool solo;
    // Compared as a whole vector, so the order of the names counts too.
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"pools and login in pool mode",
       [](Options& o) {
         o.pools = {PoolAddress{"b", 2}};
         o.user = "other";
         o.pass = "p";
       },
       false,
       {}},
      {"the status server",
       [](Options& o) {
         o.api_port = 8080;
         o.api_token = "t";
       },
       false,
       {}},
      {"workers and memory",
       [](Options& o) {
         o.threads = 9;
         o.full_memory = false;
         // The names reported are setting names, not field names: full_memory turned off comes
         // back as "light".
         o.large_pages = true;
       },
       false,
       {"threads", "light", "large-pages"}},
      {"the workers' manners",
       [](Options& o) {
         o.cpu_priority = CpuPriority::kNormal;
         o.pause_on_battery = true;
       },
       false,
       {"cpu-priority", "pause-on-battery"}},
      {"the mode and the node",
       [](Options& o) {
         o.solo = !o.solo;
         o.network = "testnet";
         o.zmq_endpoint = "tcp://127.0.0.1:1";
       },
       false,
       {"solo", "network", "zmq"}},
      {"the payout address in solo mode",
       [](Options& o) {
         // The first case changes these same two fields in pool mode and expects no names; only
         // the mode differs here.
         o.user = "kuv1qnew";
         o.pools = {PoolAddress{"b", 2}};
       },
       true,
       {"url", "user"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Options running;
    running.solo = c.solo;
    running.user = "kuv1q";
    running.threads = 3;
    // Starts as an exact copy, so any name reported stems from the case's own change.
    Options fresh = running;
    c.change(fresh);
    EXPECT_EQ(ChangesNeedingRestart(running, fresh), c.want);
  }
}

class ReloaderTest : public ConfigDirTest {
 protected:
  void SetUp() override {
    ConfigDirTest::SetUp();
    g_reload_requested = false;
  }
  void TearDown() override {
    ConfigDirTest::TearDown();
    g_reload_requested = false;
  }
  // The options a run with "--config <file>" starts with.
  Options Start() {
    const char* argv[] = {"kuv-miner", "--config", path_.c_str()};
    Options options;
    std::string warning;
    std::string error;
    // EXPECT rather than ASSERT: a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(LoadOptions(3, argv, options, warning, error)) << error;
    return options;
  }
};

TEST_F(ReloaderTest, TakesPoolsAndLoginOnlyAfterASignalAndAtMostOnceASecond) {
  Write("url = a:1\nuser = kuv1qold\nthreads = 2\n");
  const char* argv[] = {"kuv-miner", "--config", path_.c_str()};
  Reloader reloader(3, argv, Start());
  EXPECT_FALSE(reloader.Take(10000));  // no SIGHUP yet

  Write("url = b:2\nurl = c:3\nuser = kuv1qnew\nthreads = 4\n");
  g_reload_requested = true;
  // The same clock value as the empty call above: a Take without a request does not use up the
  // second.
  const std::optional<Options> first = reloader.Take(10000);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->pools.size(), 2u);
  EXPECT_EQ(first->pools[1].host, "c");
  EXPECT_EQ(first->user, "kuv1qnew");
  EXPECT_EQ(first->threads, 2);  // the workers stay as they are until a restart
  EXPECT_FALSE(g_reload_requested.load());

  // A storm: the second request waits for its second, and is not lost meanwhile.
  Write("url = d:4\nuser = kuv1qnew\nthreads = 4\n");
  g_reload_requested = true;
  EXPECT_FALSE(reloader.Take(10500));
  EXPECT_TRUE(g_reload_requested.load());
  // 10500 was only 500 ms after the last reload; 11000 is exactly 1000 ms after it and passes, on
  // the request still pending.
  const std::optional<Options> second = reloader.Take(11000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pools.at(0).host, "d");
}

TEST_F(ReloaderTest, WhatAStartWouldRefuseIsNotAppliedAndSaysWhy) {
  Write("url = a:1\nuser = kuv1q\n");
  const char* argv[] = {"kuv-miner", "--config", path_.c_str()};
  Reloader reloader(3, argv, Start());
  int restarts = 0;
  // The comma counts the call and then returns true, so a refused reload that still got as far as
  // the status server would show in the count.
  reloader.restart_status_server = [&](const Options&) { return ++restarts, true; };
  struct Case {
    const char* name;
    std::string text;  // "-": the file is gone
    std::string want;  // after "reload failed: <path>"
  };
  const Case kCases[] = {
      {"a bad value", "url = b:2\nthreads = 0\n", ":2: --threads must be at least 1"},
      {"a line without =", "url = b:2\nlight\n", ":2: expected key = value"},
      {"empty", "", " holds no settings"},
      {"only comments", "# url = b:2\n", " holds no settings"},
      {"no user", "url = b:2\napi-port = 8080\n", ":user: no payout address"},
      {"caught half-written",
       "url = b:2\nuser = kuv1q\nurl = 127.0.0.1:", ":3: --url has a bad port"},
      {"an open status server", "url = b:2\nuser = kuv1q\napi-port = 8080\napi-host = 0.0.0.0\n",
       ":4: --api-host 0.0.0.0 can be reached from other machines"},
      {"group-writable", "url = b:2\nuser = kuv1q\n", " can be changed by other users (mode 0620)"},
      {"gone", "-", ": No such file or directory"},
  };
  int64_t now_ms = 10000;
  // The searches below need each message as one unbroken run of text, which colour codes could
  // split.
  colour_enabled = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.text == "-") {
      std::remove(path_.c_str());
    } else {
      // The mode is chosen by the case's name, so the two must be renamed together. Its text is a
      // valid config, which leaves the group write bit as the only ground for refusal.
      Write(c.text, std::string(c.name) == "group-writable" ? 0620 : 0600);
    }
    g_reload_requested = true;
    ::testing::internal::CaptureStdout();
    // The clock moves on before each call, from 11000 for the first case, so the once-a-second
    // limit never hides a refusal.
    EXPECT_FALSE(reloader.Take(now_ms += 1000));
    const std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reloader.running().pools.at(0).host, "a");
    EXPECT_EQ(reloader.running().user, "kuv1q");
    const size_t at = logged.find("reload failed: ");
    ASSERT_NE(at, std::string::npos) << logged;
    EXPECT_NE(logged.find(path_ + c.want, at), std::string::npos) << logged;
    EXPECT_NE(logged.find("; the running settings stay\n", at), std::string::npos) << logged;
    // "reload failed" does not contain "reloaded", so this finds only a message of success.
    EXPECT_EQ(logged.find("reloaded"), std::string::npos) << logged;
  }
  colour_enabled = true;
  EXPECT_EQ(restarts, 0);
}

TEST_F(ReloaderTest, TheStatusServerKeepsItsSettingsWhenTheNewOnesCannotBeHad) {
  Write("url = a:1\nuser = kuv1q\napi-port = 8080\n");
  const char* argv[] = {"kuv-miner", "--config", path_.c_str()};
  Reloader reloader(3, argv, Start());
  std::vector<uint16_t> asked;
  bool can_bind = false;
  reloader.restart_status_server = [&](const Options& settings) {
    asked.push_back(settings.api_port);
    return can_bind;
  };
  Write("url = a:1\nuser = kuv1q\napi-port = 8081\n");
  g_reload_requested = true;
  // Take still returns options when the callback says no; only the status server's settings stay
  // behind, at port 8080.
  ASSERT_TRUE(reloader.Take(10000));
  EXPECT_EQ(reloader.running().api_port, 8080);
  can_bind = true;
  // The file is unchanged, but its 8081 still differs from the running 8080, so the callback is
  // asked again.
  g_reload_requested = true;
  ASSERT_TRUE(reloader.Take(11000));
  EXPECT_EQ(reloader.running().api_port, 8081);
  g_reload_requested = true;
  ASSERT_TRUE(reloader.Take(12000));  // nothing changed: no restart
  // One entry for the refusal at 10000 and one for the success at 11000; the third reload adds
  // none.
  EXPECT_EQ(asked, (std::vector<uint16_t>{8081, 8081}));
}

}  // namespace
}  // namespace kuv
