#include "status/status_report.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "base/json.h"
#include "mining/pause.h"
#include "status/status_server.h"

namespace kuv {
namespace {

StatusSnapshot Example(bool solo) {
  StatusSnapshot s;
  s.version = "1.0.0";
  s.solo = solo;
  s.uptime_seconds = 61.5;
  s.threads = 2;
  s.randomx = "light (256 MiB cache), JIT";
  s.huge_pages = HugePageUse{HugePageKind::kTransparent, 264241152, 268439552};
  s.rates.total = {30, 20, 10};
  s.rates.threads = {{10, 5, 2.5}, {20, 15, 7.5}};
  s.rates.thread_hashes = {100, 200};
  s.shares_accepted = solo ? 0 : 7;
  s.shares_rejected = solo ? 0 : 1;
  s.shares_dropped = solo ? 0 : 2;
  s.shares_unanswered = solo ? 0 : 5;
  s.blocks_found = 3;
  s.blocks_accepted = solo ? 2 : 0;
  s.blocks_superseded = solo ? 1 : 0;
  s.share_difficulty = 1e-9;
  s.pause = kPausedOnBattery;
  s.job_id = PeerText("j\"1");  // needs escaping
  s.job_height = 5000;
  s.pool = PoolStatus{"pool.lan", 3333, true, 1, 3, true, false, 4, kPoolWaitingForJob};
  s.node = NodeStatus{"127.0.0.1", 29554, "regtest", 4999};
  s.listen = ListenRecord{3, 95.7, "Address already in use"};
  return s;
}

TEST(StatusJson, CarriesEveryFieldTheReadmeNames) {
  for (const bool solo : {false, true}) {
    SCOPED_TRACE(solo ? "solo" : "pool");
    JsonValue v;
    std::string error;
    ASSERT_TRUE(ParseJson(StatusJson(Example(solo)), v, error)) << error;
    EXPECT_EQ(v.Get("version").string, "1.0.0");
    EXPECT_EQ(v.Get("mode").string, solo ? "solo" : "pool");
    EXPECT_EQ(v.Get("uptime_seconds").number, 61);
    EXPECT_EQ(v.Get("threads").number, 2);
    EXPECT_EQ(v.Get("randomx").string, "light (256 MiB cache), JIT");
    EXPECT_EQ(v.Get("huge_pages").Get("kind").string, "transparent");
    EXPECT_EQ(v.Get("huge_pages").Get("bytes").number, 264241152);
    EXPECT_EQ(v.Get("huge_pages").Get("of_bytes").number, 268439552);
    EXPECT_EQ(v.Get("hashrate").Get("total").Get("10s").number, 30);
    EXPECT_EQ(v.Get("hashrate").Get("total").Get("15m").number, 10);
    EXPECT_EQ(v.Get("hashrate").Get("threads").At(1).Get("60s").number, 15);
    EXPECT_EQ(v.Get("hashes_total").At(1).number, 200);
    EXPECT_EQ(v.Get("shares").Get("accepted").number, solo ? 0 : 7);
    EXPECT_EQ(v.Get("shares").Get("dropped").number, solo ? 0 : 2);
    EXPECT_EQ(v.Get("shares").Get("unanswered").number, solo ? 0 : 5);
    EXPECT_EQ(v.Get("blocks").Get("found").number, 3);
    EXPECT_EQ(v.Get("blocks").Get("accepted").number, solo ? 2 : 0);
    EXPECT_EQ(v.Get("blocks").Get("lost").type, JsonType::Number);
    EXPECT_EQ(v.Get("blocks").Get("superseded").number, solo ? 1 : 0);
    EXPECT_EQ(v.Get("share_difficulty").number, 1e-9);
    EXPECT_TRUE(v.Get("pause").Get("paused").boolean);
    EXPECT_EQ(v.Get("pause").Get("by_hand").string, "");
    EXPECT_TRUE(v.Get("pause").Get("on_battery").boolean);
    EXPECT_EQ(v.Get("job").Get("id").string, "j\"1");
    EXPECT_EQ(v.Get("job").Get("height").number, 5000);
    EXPECT_EQ(v.Get("status_server").Get("failed_tries").number, 3);
    EXPECT_EQ(v.Get("status_server").Get("unavailable_seconds").number, 95);
    EXPECT_EQ(v.Get("status_server").Get("last_error").string, "Address already in use");
    if (solo) {
      EXPECT_EQ(v.Get("pool").type, JsonType::Null);
      EXPECT_EQ(v.Get("node").Get("network").string, "regtest");
      EXPECT_EQ(v.Get("node").Get("height").number, 4999);
      EXPECT_EQ(v.Get("node").Get("port").number, 29554);
    } else {
      EXPECT_EQ(v.Get("node").type, JsonType::Null);
      const JsonValue& pool = v.Get("pool");
      EXPECT_EQ(pool.Get("host").string, "pool.lan");
      EXPECT_EQ(pool.Get("port").number, 3333);
      EXPECT_TRUE(pool.Get("tls").boolean);
      EXPECT_EQ(pool.Get("index").number, 1);
      EXPECT_EQ(pool.Get("pools").number, 3);
      EXPECT_TRUE(pool.Get("connected").boolean);
      EXPECT_FALSE(pool.Get("authorized").boolean);
      EXPECT_EQ(pool.Get("connections").number, 4);
      EXPECT_EQ(pool.Get("state").string, "waiting for a job");
    }
  }
}

// A rate or difficulty that is not a finite number is written as 0, in the JSON report and
// in the metrics alike: JSON cannot carry NaN or infinity, and a scraper would chart them.
// A pool's job id is escaped for JSON once, not for the console as well, and the document
// stays UTF-8 whatever bytes the pool used.
TEST(StatusJson, AJobIdIsEscapedForJsonOnlyAndStaysUtf8) {
  StatusSnapshot s = Example(false);
  s.job_id = PeerText("a\x1b[2J\n\xc2\x9b\xff\\\"\xc3\xa9");
  const std::string json = StatusJson(s);
  // Compared as raw text, because parsing would undo the escapes and hide which form was written.
  EXPECT_NE(json.find("\"job\":{\"id\":\"a\\u001b[2J\\n\\u009b\\ufffd\\\\\\\"\xc3\xa9\","),
            std::string::npos)
      << json;
}

TEST(StatusJson, NonFiniteNumbersBecomeZero) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  StatusSnapshot s = Example(false);
  s.rates.total = {kInf, -kInf, kNaN};
  // The bad values are shifted by one window against the total, so no window meets the same one
  // twice. Thread 0 stays finite as the control.
  s.rates.threads[1] = {kNaN, kInf, -kInf};
  s.share_difficulty = kNaN;

  JsonValue v;
  std::string error;
  ASSERT_TRUE(ParseJson(StatusJson(s), v, error)) << error;
  const JsonValue& hashrate = v.Get("hashrate");
  for (const JsonValue* windows : {&hashrate.Get("total"), &hashrate.Get("threads").At(1)}) {
    for (const char* window : {"10s", "60s", "15m"}) {
      SCOPED_TRACE(window);
      // The type comes first, so a null in place of the number cannot pass as 0.
      ASSERT_EQ(windows->Get(window).type, JsonType::Number);
      EXPECT_EQ(windows->Get(window).number, 0);
    }
  }
  EXPECT_EQ(hashrate.Get("threads").At(0).Get("10s").number, 10);  // finite ones untouched
  ASSERT_EQ(v.Get("share_difficulty").type, JsonType::Number);
  EXPECT_EQ(v.Get("share_difficulty").number, 0);

  const std::string metrics = MetricsText(s);
  // The leading newline ties the match to the start of a line, away from the HELP and TYPE lines;
  // the trailing one makes 0 the whole value, not the start of 0.5.
  EXPECT_NE(metrics.find("\nkuv_miner_share_difficulty 0\n"), std::string::npos) << metrics;
  for (const char* window : {"10s", "60s", "15m"}) {
    const std::string total =
        std::string("kuv_miner_hashrate_hashes_per_second{window=\"") + window + "\"} 0.000\n";
    EXPECT_NE(metrics.find(total), std::string::npos) << total;
  }
  EXPECT_EQ(metrics.find("nan\n"), std::string::npos);
  // This also catches negative infinity, as "-inf" ends the same way.
  EXPECT_EQ(metrics.find("inf\n"), std::string::npos);
}

TEST(PauseJson, NamesWhatPausedItByHand) {
  std::atomic<uint32_t> pause{0};
  EXPECT_EQ(PauseJson(pause.load()), "{\"paused\":false,\"by_hand\":\"\",\"on_battery\":false}");
  SetPausedByHand(pause, true, PauseChannel::kApi);
  EXPECT_EQ(PauseJson(pause.load()),
            "{\"paused\":true,\"by_hand\":\"POST /api/pause\",\"on_battery\":false}");
  SetPausedByHand(pause, false, PauseChannel::kSignal);
  SetPausedOnBattery(pause, true);
  EXPECT_EQ(PauseJson(pause.load()), "{\"paused\":true,\"by_hand\":\"\",\"on_battery\":true}");
}

TEST(HistoryJson, PointsInOrder) {
  JsonValue v;
  std::string error;
  ASSERT_TRUE(ParseJson(HistoryJson({{100, 1.5}, {110, 2.25}}), v, error)) << error;
  EXPECT_EQ(v.Get("interval_seconds").number, 10);
  EXPECT_EQ(v.Get("points").array.size(), 2u);
  // The second point in is the second out; 2.25 is exact in binary, so plain equality works.
  EXPECT_EQ(v.Get("points").At(1).Get("time").number, 110);
  EXPECT_EQ(v.Get("points").At(1).Get("rate").number, 2.25);
}

// The exposition read line by line: every sample belongs to a family announced with HELP and
// TYPE before it. promtool checks the rest end to end.
TEST(MetricsText, EveryFamilyAnnouncedAndEveryAgreedSeriesPresent) {
  for (const bool solo : {false, true}) {
    SCOPED_TRACE(solo ? "solo" : "pool");
    const std::string text = MetricsText(Example(solo));
    std::set<std::string> helped, typed;
    std::map<std::string, std::string> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string first, second, third;
      words >> first >> second >> third;
      if (first == "#") {
        (second == "HELP" ? helped : typed).insert(third);
        continue;
      }
      const std::string family = first.substr(0, first.find('{'));
      EXPECT_TRUE(helped.count(family) && typed.count(family)) << line;
      samples[first] = second;
    }
    const char* always[] = {
        "kuv_miner_info{version=\"1.0.0\",mode=\"MODE\"}",
        "kuv_miner_uptime_seconds",
        "kuv_miner_threads",
        "kuv_miner_hashes_total{thread=\"0\"}",
        "kuv_miner_hashes_total{thread=\"1\"}",
        "kuv_miner_hashrate_hashes_per_second{window=\"10s\"}",
        "kuv_miner_hashrate_hashes_per_second{window=\"60s\"}",
        "kuv_miner_hashrate_hashes_per_second{window=\"15m\"}",
        "kuv_miner_thread_hashrate_hashes_per_second{thread=\"1\",window=\"15m\"}",
        "kuv_miner_shares_total{result=\"accepted\"}",
        "kuv_miner_shares_total{result=\"rejected\"}",
        "kuv_miner_shares_total{result=\"dropped\"}",
        "kuv_miner_shares_total{result=\"unanswered\"}",
        "kuv_miner_blocks_total{result=\"found\"}",
        "kuv_miner_blocks_total{result=\"accepted\"}",
        "kuv_miner_blocks_total{result=\"refused\"}",
        "kuv_miner_blocks_total{result=\"lost\"}",
        "kuv_miner_blocks_total{result=\"superseded\"}",
        "kuv_miner_share_difficulty",
        "kuv_miner_paused",
        "kuv_miner_pause_reason{reason=\"hand\"}",
        "kuv_miner_pause_reason{reason=\"battery\"}",
        "kuv_miner_job_height",
        "kuv_miner_huge_pages_bytes{kind=\"transparent\"}",
        "kuv_miner_randomx_memory_bytes",
    };
    for (std::string name : always) {
      if (const size_t at = name.find("MODE"); at != std::string::npos)
        name.replace(at, 4, solo ? "solo" : "pool");
      EXPECT_TRUE(samples.count(name)) << name;
    }
    EXPECT_EQ(samples["kuv_miner_hashes_total{thread=\"1\"}"], "200");
    EXPECT_EQ(samples["kuv_miner_huge_pages_bytes{kind=\"transparent\"}"], "264241152");
    EXPECT_EQ(samples["kuv_miner_randomx_memory_bytes"], "268439552");
    EXPECT_EQ(samples["kuv_miner_shares_total{result=\"unanswered\"}"], solo ? "0" : "5");
    EXPECT_EQ(samples["kuv_miner_paused"], "1");
    EXPECT_EQ(samples["kuv_miner_pause_reason{reason=\"hand\"}"], "0");
    EXPECT_EQ(samples["kuv_miner_pause_reason{reason=\"battery\"}"], "1");
    EXPECT_EQ(samples["kuv_miner_thread_hashrate_hashes_per_second{thread=\"1\",window=\"15m\"}"],
              "7.500");
    EXPECT_EQ(samples.count("kuv_miner_node_height"), solo ? 1u : 0u);
    for (const char* name : {"kuv_miner_pool_connected", "kuv_miner_pool_authorized",
                             "kuv_miner_pool_index", "kuv_miner_pool_connections_total"})
      EXPECT_EQ(samples.count(name), solo ? 0u : 1u) << name;
    if (!solo) {
      EXPECT_EQ(samples["kuv_miner_pool_connected"], "1");
      EXPECT_EQ(samples["kuv_miner_pool_authorized"], "0");
      EXPECT_EQ(samples["kuv_miner_pool_index"], "1");
      // One sample per state, 1 for the current one (label values with spaces: whole lines).
      for (const char* state : {"mining", "waiting for a job", "waiting for the pool"}) {
        const std::string sample = std::string("kuv_miner_pool_state{state=\"") + state + "\"} " +
                                   (std::string(state) == "waiting for a job" ? "1" : "0") + "\n";
        EXPECT_NE(text.find(sample), std::string::npos) << sample;
      }
    }
  }
}

TEST(BearerToken, OnlyTheExactHeaderPasses) {
  struct Case {
    const char* header;
    bool want;
  };
  // The near misses cover a token one character short or long, a lower-case scheme, a doubled
  // blank, another scheme and no scheme at all.
  const Case kCases[] = {
      {"Bearer s3cret", true},   {"Bearer s3cre", false},
      {"Bearer s3cretx", false}, {"bearer s3cret", false},
      {"Bearer  s3cret", false}, {"Basic s3cret", false},
      {"s3cret", false},         {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(BearerTokenMatches(c.header, "s3cret"), c.want);
  }
  // A null header is a separate case from the empty string above and must be refused too.
  EXPECT_FALSE(BearerTokenMatches(nullptr, "s3cret"));
}

TEST(ReachableFromOtherMachines, OnlyLoopbackIsPrivate) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case kCases[] = {{"127.0.0.1", false}, {"127.8.9.10", false}, {"::1", false},
                         {"0.0.0.0", true},    {"::", true},          {"192.0.2.7", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ReachableFromOtherMachines(c.host), c.want);
  }
}

}  // namespace
}  // namespace kuv
