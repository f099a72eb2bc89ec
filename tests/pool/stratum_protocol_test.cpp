/*
 * Drives a StratumClient through one end of a local socket pair, with the test playing the pool at
 * the other end. Pool lines go straight into HandleLine; the outcome is read from the events and
 * jobs a Recorder collects, from the bytes that reach the peer, and from the client's session
 * state. Shares take two steps, QueueSubmit and then FlushSubmits, and leave only once the pool
 * has accepted the authorize request. Events pile up until a test clears them, so the exact
 * comparisons depend on clearing at the right moment. Submit ids start at 100, which many expected
 * values rest on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pool/stratum_client.h"
#include "pool_test_util.h"

namespace kuv {
namespace {

using namespace testing_pool;
using Events = std::vector<std::string>;

// The double quote in the name is there so that each line carrying it has to be JSON-escaped,
// while log messages show it raw.
const char kUser[] = "kuv1qpayout.rig\"1";
const char kAuthorizeLine[] =
    "{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"kuv1qpayout.rig\\\"1\",\"x\"]}\n";

// Starts each test with a connected client that is not yet authorized and has had no subscribe
// reply.
class StratumProtocolTest : public ::testing::Test {
 protected:
  // Must be declared before client: members are initialized in declaration order, and client's
  // initializer constructs the object inside this optional.
  std::optional<StratumClient> holder_;
  // The client under test; Fresh puts a new one in its place.
  StratumClient& client = holder_.emplace(PoolSettings("127.0.0.1", 3333, kUser, "x"));
  Recorder recorder;
  // The pool's end of the socket pair, owned and closed by the test.
  int peer = -1;

  void SetUp() override {
    recorder.Attach(client);
    peer = ConnectToPair(client);
  }
  void TearDown() override { close(peer); }
  // A new client on a new socket pair, with nothing recorded.
  void Fresh() {
    // The recorder is emptied only after emplace has destroyed the old client, so nothing from the
    // old one is left in it. The new client then needs its own Attach, before it connects.
    close(peer);
    holder_.emplace(PoolSettings("127.0.0.1", 3333, kUser, "x"));
    recorder = Recorder{};
    recorder.Attach(client);
    peer = ConnectToPair(client);
  }

  // Returns a reference to the live event list, not just what this line caused. It holds
  // everything since the last clear, and changes with the next line fed.
  const Events& Feed(const std::string& line) {
    client.HandleLine(line);
    return recorder.events;
  }
  // Connected and authorized, with the handshake's events and bytes cleared.
  void Authorize() {
    // Id 2 is the id of the authorize request, as in kAuthorizeLine. The client accepts this reply
    // even though no subscribe reply came first.
    Feed("{\"id\":2,\"result\":true,\"error\":null}");
    recorder.events.clear();
    DrainPeer(peer);
  }
  // Fills just the job fields that show up in a submit line, with fixed values: ntime appears as
  // 5f5e1000 and the nonce as deadbeef. Nothing is sent until FlushSubmits.
  void QueueShare(const std::string& job_id) {
    StratumJob job;
    job.job_id = PeerText(job_id);
    job.extranonce2_hex = "0000002a";
    job.ntime = 0x5f5e1000;
    client.QueueSubmit(job, 0xdeadbeef);
  }
};

TEST_F(StratumProtocolTest, SubscribeRepliesAreCheckedAndAuthorizeFollowsAGoodOne) {
  struct Case {
    const char* name;
    std::string line;
    // The one event expected; the comparison is with the whole list, so an extra event fails the
    // case too.
    std::string want_event;
    bool want_open;
  };
  // Sizes 1 to 8 are accepted, with 0 and 9 just outside. A non-number falls back to 4, a fraction
  // is truncated, and a huge number saturates at the 64-bit limits before the range check, hence
  // the long figures in the messages. Extranonce1 is lowercased. The pool's reason is taken from
  // element 1 of the error array: absent, nothing is added; present but not a string, an empty
  // text follows the colon.
  const Case kCases[] = {
      {"valid", R"({"id":1,"result":[[["mining.notify","s1"]],"A1b2C3d4",8],"error":null})",
       "info: subscribed: extranonce1=a1b2c3d4 extranonce2 size=8", true},
      {"size as a string means 4", R"({"id":1,"result":[null,"a1b2","8"],"error":null})",
       "info: subscribed: extranonce1=a1b2 extranonce2 size=4", true},
      {"size truncated toward zero", R"({"id":1,"result":[null,"a1b2",1.9]})",
       "info: subscribed: extranonce1=a1b2 extranonce2 size=1", true},
      {"empty extranonce1", R"({"id":1,"result":[null,"",4]})",
       "error: the pool sent an unusable extranonce1", false},
      {"odd extranonce1", R"({"id":1,"result":[null,"abc",4]})",
       "error: the pool sent an unusable extranonce1", false},
      {"extranonce1 not a string", R"({"id":1,"result":[null,12,4]})",
       "error: the pool sent an unusable extranonce1", false},
      {"size 0", R"({"id":1,"result":[null,"a1b2",0]})",
       "error: the pool asked for a 0-byte extranonce2, which this miner does not support", false},
      {"size 9", R"({"id":1,"result":[null,"a1b2",9]})",
       "error: the pool asked for a 9-byte extranonce2, which this miner does not support", false},
      {"size -1", R"({"id":1,"result":[null,"a1b2",-1]})",
       "error: the pool asked for a -1-byte extranonce2, which this miner does not support", false},
      {"size far beyond 64 bits", R"({"id":1,"result":[null,"a1b2",1e300]})",
       "error: the pool asked for a 9223372036854775807-byte extranonce2, which this miner does "
       "not support",
       false},
      {"size far below 64 bits", R"({"id":1,"result":[null,"a1b2",-1e300]})",
       "error: the pool asked for a -9223372036854775808-byte extranonce2, which this miner "
       "does not support",
       false},
      {"only two elements", R"({"id":1,"result":[null,"a1b2"],"error":null})",
       "error: mining.subscribe returned something unexpected", false},
      {"null result with error", R"({"id":1,"result":null,"error":[20,"busy",null]})",
       "error: mining.subscribe returned something unexpected: busy", false},
      {"error element 1 not a string", R"({"id":1,"result":null,"error":[20,7]})",
       "error: mining.subscribe returned something unexpected: ", false},
      {"one-element error", R"({"id":1,"result":null,"error":["busy"]})",
       "error: mining.subscribe returned something unexpected", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A separate client per case, since a refused reply closes the connection and an accepted one
    // changes the session.
    StratumClient fresh{PoolSettings("127.0.0.1", 3333, kUser, "x")};
    Recorder events;
    events.Attach(fresh);
    int fresh_peer = ConnectToPair(fresh);
    fresh.HandleLine(c.line);
    EXPECT_EQ(events.events, Events{c.want_event});
    EXPECT_EQ(fresh.IsConnected(), c.want_open);
    // Compares all bytes waiting at the peer: a good reply triggers exactly one authorize line, a
    // bad one sends nothing.
    EXPECT_EQ(DrainPeer(fresh_peer), c.want_open ? kAuthorizeLine : "");
    if (!c.want_open) {
      // A refused reply must not leave half its values behind, so the session still has its
      // defaults, including size 4.
      EXPECT_TRUE(fresh.Session().extranonce1.empty());
      EXPECT_EQ(fresh.Session().extranonce2_size, 4);
    }
    close(fresh_peer);
  }
}

TEST_F(StratumProtocolTest, AuthorizeAcceptsOnlyTruthyResults) {
  const std::string refused =
      "error: the pool refused to authorize 'kuv1qpayout.rig\"1'. Check that it is a valid "
      "address for this network.";
  struct Case {
    const char* result;
    bool accepted;
  };
  // True and nonzero numbers count as acceptance. The value -0.5 shows that the number is not
  // truncated to 0 first, and "true" in quotes that strings are not converted.
  const Case kCases[] = {{"false", false}, {"null", false}, {"0", false}, {"\"true\"", false},
                         {"[1]", false},   {"true", true},  {"1", true},  {"-0.5", true}};
  // Runs across all connections: the client's count goes up to 5 over the refused cases and must
  // stay at 5 through the accepted ones, so neither reconnecting nor success resets it.
  int refusals = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.result);
    // Cleared before Close and the reconnect, so the single expected event also proves that
    // neither of those reports anything.
    recorder.events.clear();
    client.Close();
    close(peer);
    peer = ConnectToPair(client);
    Feed(std::string("{\"id\":2,\"result\":") + c.result + ",\"error\":null}");
    if (!c.accepted) ++refusals;
    EXPECT_EQ(client.IsAuthorized(), c.accepted);
    EXPECT_EQ(client.IsConnected(), c.accepted);
    EXPECT_EQ(client.AuthorizeRefusals(), refusals);
    EXPECT_EQ(recorder.events,
              Events{c.accepted ? "info: authorized as kuv1qpayout.rig\"1" : refused});
  }
}

TEST_F(StratumProtocolTest, SubmitLineIsCompactAndEscaped) {
  Authorize();
  QueueShare("j\"1\\");
  client.FlushSubmits();
  EXPECT_EQ(DrainPeer(peer),
            "{\"id\":100,\"method\":\"mining.submit\",\"params\":[\"kuv1qpayout.rig\\\"1\","
            "\"j\\\"1\\\\\",\"0000002a\",\"5f5e1000\",\"deadbeef\"]}\n");
  EXPECT_EQ(PendingIds(client), std::vector<int64_t>{100});
}

TEST_F(StratumProtocolTest, SubmitRepliesReportTheReason) {
  struct Case {
    const char* name;
    // Includes the closing brace of the reply, so the test only has to put the id in front.
    std::string reply_tail;  // after {"id":100,
    std::string want;
  };
  // The reason comes from a string at element 1 of an error array or from an error that is itself
  // a string. Any other shape gives the fixed word 'rejected'. A result of "true" in quotes is not
  // an acceptance.
  const Case kCases[] = {
      {"accepted", R"("result":true,"error":null})", "accepted ''"},
      {"code and message", R"("result":false,"error":[23,"Low difficulty share",null]})",
       "rejected 'Low difficulty share'"},
      {"plain string", R"("result":null,"error":"Stale share"})", "rejected 'Stale share'"},
      {"object", R"("result":false,"error":{"code":23,"message":"x"}})", "rejected 'rejected'"},
      {"message not a string", R"("result":false,"error":[23,5]})", "rejected 'rejected'"},
      {"no error", R"("result":false,"error":null})", "rejected 'rejected'"},
      {"string result", R"("result":"true"})", "rejected 'rejected'"},
  };
  Authorize();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QueueShare("j");
    client.FlushSubmits();
    // The flush has just used an id and moved next_id past it, so the share's id is one less: 100
    // for the first case, 101 for the second.
    const std::string id = std::to_string(client.Session().next_id - 1);
    recorder.events.clear();
    Feed("{\"id\":" + id + "," + c.reply_tail);
    EXPECT_EQ(recorder.events, Events{c.want});
    recorder.events.clear();
    Feed("{\"id\":" + id + "," + c.reply_tail);  // a duplicate is no longer pending
    EXPECT_TRUE(recorder.events.empty());
  }
  EXPECT_TRUE(client.Session().pending_submits.empty());
}

TEST_F(StratumProtocolTest, RepliesWithoutAPendingIdAreIgnored) {
  Authorize();
  QueueShare("j");
  client.FlushSubmits();  // id 100 pending
  // Every line here misses the pending id 100: another number, a string, null, no id, values far
  // out of range, or a reply that is not an object.
  const char* kLines[] = {
      R"({"id":101,"result":true})",        R"({"id":"100","result":true})",
      R"({"id":null,"result":true})",       R"({"result":true})",
      R"({"id":1e300,"result":true})",      R"({"id":-1e300,"result":true})",
      R"({"id":4294967396,"result":true})",  // 2^32 + 100 must not wrap onto 100
      R"([{"id":100,"result":true}])",      R"("text")",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(Feed(line).empty());
  }
  EXPECT_EQ(PendingIds(client), std::vector<int64_t>{100});
  // A fractional id is truncated, so 100.7 matches the pending 100. It also proves that the lines
  // above left that entry in place.
  EXPECT_EQ(Feed(R"({"id":100.7,"result":true})"), Events{"accepted ''"});
}

// A share belongs to the connection whose job it solved: it waits for that connection's
// authorization, and once the connection is gone it is counted out, never sent on the next.
TEST_F(StratumProtocolTest, QueuedSharesWaitForAuthorizationAndAreCountedOutWhenTheConnectionEnds) {
  QueueShare("found before authorization");
  client.FlushSubmits();
  // Flushing before authorization sends nothing, but the share must stay queued for the later
  // flush.
  EXPECT_EQ(DrainPeer(peer), "");
  Authorize();
  client.FlushSubmits();
  // Authorize drains the peer after its reply, so finding the share here means that this flush
  // sent it, not the reply itself.
  EXPECT_NE(DrainPeer(peer).find("\"found before authorization\""), std::string::npos);
  QueueShare("b");
  client.FlushSubmits();
  EXPECT_EQ(PendingIds(client), (std::vector<int64_t>{100, 101}));

  // Closing empties the pending list and moves its two entries, ids 100 and 101, into the
  // unanswered count.
  client.Close();
  EXPECT_TRUE(client.Session().pending_submits.empty());
  EXPECT_EQ(client.TakeUnanswered(), 2u);  // sent, and their answers can no longer come
  QueueShare("lost with the connection");
  QueueShare("also lost");
  // With no connection, a flush leaves both shares in the queue; DropSubmits then counts and
  // removes them, and a second call finds nothing.
  client.FlushSubmits();
  EXPECT_EQ(client.QueuedSubmits().size(), 2u);
  EXPECT_EQ(client.DropSubmits(), 2u);
  EXPECT_EQ(client.DropSubmits(), 0u);

  close(peer);
  peer = ConnectToPair(client);
  Authorize();
  QueueShare("c");
  client.FlushSubmits();
  // Ids 100 and 101 went out on the first connection and 102 on this one. The two dropped shares
  // used no id, so ids are given out on sending, not on queueing.
  EXPECT_EQ(client.Session().next_id, 103);  // ids go on across connections
  const std::string sent = DrainPeer(peer);
  EXPECT_EQ(sent.find("lost"), std::string::npos);
  EXPECT_NE(sent.find("{\"id\":102,\"method\":\"mining.submit\""), std::string::npos);
  EXPECT_TRUE(recorder.events.empty());
}

// A send that fails part-way: what got out whole can no longer be answered and counts as
// unanswered; the share whose line broke and every one behind it stay queued, in order, to
// be counted as dropped. No share is counted twice.
TEST_F(StratumProtocolTest, ASendFailingPartWayKeepsTheRestForTheDropCount) {
  // A tiny send buffer nobody reads and a short time-out: the socket takes a few lines, then
  // a send times out, as on a pool that stopped reading.
  const int sndbuf = 4096;
  // Zero seconds and 100000 microseconds, so a blocked send gives up after a tenth of a second.
  const timeval timeout{0, 100000};
  close(peer);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
  // The options must be on the socket before the client sends on it, so the pair is built by hand
  // here instead of through ConnectToPair.
  client.UseConnection(fds[0]);
  peer = fds[1];
  Authorize();
  // Has to be far more than the small buffer takes, yet within the queue's limit, or the last
  // share would be turned away and the sums below would not add up.
  constexpr int kShares = 400;
  for (int i = 0; i < kShares; ++i) QueueShare(std::to_string(i));
  client.FlushSubmits();
  ASSERT_FALSE(client.IsConnected());
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0].rfind("error: write failed: ", 0), 0u) << recorder.events[0];

  const std::string sent = DrainPeer(peer);
  // Each submit line ends in a newline, so a line cut off part-way is not counted.
  const size_t whole_lines = size_t(std::count(sent.begin(), sent.end(), '\n'));
  ASSERT_GT(whole_lines, 0u);
  ASSERT_LT(whole_lines, size_t(kShares));
  EXPECT_TRUE(client.Session().pending_submits.empty());
  EXPECT_EQ(client.TakeUnanswered(), whole_lines);
  const std::vector<QueuedSubmit> left = client.QueuedSubmits();
  ASSERT_EQ(left.size(), kShares - whole_lines);
  // Job ids count from 0, so the first share left has the number of whole lines as its id. If 30
  // lines got out, shares 30 to 399 remain, 370 in all.
  EXPECT_EQ(left.front().job_id, std::to_string(whole_lines));
  EXPECT_EQ(left.back().job_id, std::to_string(kShares - 1));
  EXPECT_EQ(client.DropSubmits(), kShares - whole_lines);
}

TEST_F(StratumProtocolTest, QueueIsBoundedAndTheSharesTurnedAwayAreCounted) {
  const size_t over = 5;
  // The client is not authorized and nothing is flushed, so the queue can only grow.
  for (size_t i = 0; i < StratumClient::kMaxQueuedSubmits + over; ++i) QueueShare("j");
  EXPECT_EQ(client.QueuedSubmits().size(), StratumClient::kMaxQueuedSubmits);
  // The drop count covers the full queue plus the five that never got into it.
  EXPECT_EQ(client.DropSubmits(), StratumClient::kMaxQueuedSubmits + over);
}

// A pool that never answers: once kMaxPendingSubmits wait, each new submit pushes out the
// oldest, which is counted unanswered once, and whose late answer counts for nothing.
TEST_F(StratumProtocolTest, PendingSubmitsAreBoundedAndThoseForgottenCountedUnanswered) {
  constexpr size_t kMax = StratumClient::kMaxPendingSubmits;
  constexpr size_t kOver = 3;
  Authorize();
  for (size_t i = 0; i < kMax + kOver; ++i) {
    QueueShare("j");
    if (i % 256 == 255) {  // nobody reads the peer: keep its buffer from filling
      client.FlushSubmits();
      DrainPeer(peer);
    }
  }
  // Sends the remainder that did not fill a batch of 256.
  client.FlushSubmits();
  DrainPeer(peer);
  const std::vector<int64_t> ids = PendingIds(client);
  ASSERT_EQ(ids.size(), kMax);
  // Three submits too many push out ids 100, 101 and 102, leaving 103 as the oldest.
  EXPECT_EQ(ids.front(), int64_t(100 + kOver));
  EXPECT_EQ(client.TakeUnanswered(), kOver);
  // Taking the count resets it, so a caller adding up the results counts no share twice.
  EXPECT_EQ(client.TakeUnanswered(), 0u);
  EXPECT_TRUE(Feed(R"({"id":100,"result":true})").empty());
  EXPECT_EQ(Feed(R"({"id":103,"result":true})"), Events{"accepted ''"});
  client.Close();
  // One fewer than the limit, because id 103 was answered just before the close.
  EXPECT_EQ(client.TakeUnanswered(), kMax - 1);
}

TEST_F(StratumProtocolTest, NotifyBuildsAReadyJob) {
  // Sets extranonce1 and its size without a subscribe reply, so the job has known values to copy.
  // Its own event is cleared next.
  Feed(R"({"method":"mining.set_extranonce","params":["a1b2",6]})");
  recorder.events.clear();
  Feed(NotifyLine(NotifyParams()));
  ASSERT_EQ(recorder.events, Events{"job job1"});
  const StratumJob& job = recorder.jobs[0];
  // The eight 4-byte words all differ, so a word out of place or with its bytes reversed would
  // show.
  EXPECT_EQ(HashToHex(job.prevhash.data()),
            "000000ff00000006000000050000000400000003000000020000000100000000");
  EXPECT_EQ(ToHex(job.coinb1), kCoinb1Hex);
  EXPECT_EQ(ToHex(job.coinb2), kCoinb2Hex);
  ASSERT_EQ(job.merkle_branch.size(), 1u);
  EXPECT_EQ(HashToHex(job.merkle_branch[0].data()), kNodeHex);
  EXPECT_EQ(job.version, 0x20000000u);
  EXPECT_EQ(job.nbits, 0x1d00ffffu);
  EXPECT_EQ(job.ntime, 0x5f5e1000u);
  EXPECT_TRUE(job.clean_jobs);
  EXPECT_EQ(ToHex(job.seed_hash), kSeedHex);
  EXPECT_EQ(ToHex(job.extranonce1), "a1b2");
  EXPECT_EQ(job.extranonce2_size, 6);
  // The client leaves extranonce2 itself empty; it only passes on the size.
  EXPECT_EQ(job.extranonce2_hex, "");
  EXPECT_EQ(job.height, 200000);
  EXPECT_TRUE(job.ready);
  // The seed is kept in the session as well as in the job, for later notifies that carry none.
  EXPECT_EQ(ToHex(client.Session().last_seed), kSeedHex);
}

TEST_F(StratumProtocolTest, NotifyIsValidatedInOrder) {
  const std::string kPrefix = "error: mining.notify ";
  const std::string kNoSeed =
      "error: the pool sent a job with no RandomX seed. This miner cannot guess the key; the "
      "pool must send it in mining.notify[9] or mining.set_seedhash.";
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, std::string>> edits;  // element index -> raw JSON
    size_t keep;                                        // number of params kept
    std::string want;                                   // error event, or "" for a job
  };
  // Checks run in the order count, prevhash, coinbase, merkle branch, version/bits/ntime, seed.
  // Cases with several faults pin this order, as the first failing check is the only one reported.
  // A string of 62 hex digits is 31 bytes, one short of a hash.
  const Case kCases[] = {
      {"eight params", {}, 8, kPrefix + "had too few parameters"},
      {"prevhash 31 bytes",
       {{1, "\"" + std::string(62, '0') + "\""}},
       10,
       kPrefix + "carried a malformed prevhash"},
      {"prevhash before everything else",
       {{1, "7"}, {2, "\"zz\""}, {4, "[\"00\"]"}, {5, "\"1\""}, {9, "1"}},
       10,
       kPrefix + "carried a malformed prevhash"},
      {"coinb1 not hex",
       {{2, "\"zz\""}, {5, "\"1\""}},
       10,
       kPrefix + "carried a malformed coinbase"},
      {"coinb2 odd", {{3, "\"abc\""}}, 10, kPrefix + "carried a malformed coinbase"},
      {"coinb1 a number is empty", {{2, "12"}}, 10, ""},
      {"branch null is empty", {{4, "null"}}, 10, ""},
      {"branch element short",
       {{4, "[\"" + kNodeHex + "\",\"00\"]"}},
       10,
       kPrefix + "carried a malformed merkle branch"},
      {"branch element a number", {{4, "[1]"}}, 10, kPrefix + "carried a malformed merkle branch"},
      {"version odd",
       {{5, "\"2000000\""}},
       10,
       kPrefix + "carried a malformed version, bits or ntime"},
      {"nbits 5 bytes",
       {{6, "\"1d00ffff00\""}},
       10,
       kPrefix + "carried a malformed version, bits or ntime"},
      {"ntime missing", {{7, "null"}}, 10, kPrefix + "carried a malformed version, bits or ntime"},
      {"nine params and no seed", {}, 9, kNoSeed},
      {"seed 31 bytes and none before", {{9, "\"" + std::string(62, 'a') + "\""}}, 10, kNoSeed},
      {"seed not a string", {{9, "5"}}, 10, kNoSeed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    recorder.events.clear();
    recorder.jobs.clear();
    std::vector<std::string> params = NotifyParams();
    // Edits come before the cut to keep elements, so an index up to 9 exists when it is written.
    for (const auto& [index, text] : c.edits) params[index] = text;
    params.resize(c.keep);
    Feed(NotifyLine(params));
    if (c.want.empty()) {
      EXPECT_EQ(recorder.events, Events{"job job1"});
    } else {
      EXPECT_EQ(recorder.events, Events{c.want});
    }
    // Unlike a bad subscribe reply, a bad notify does not end the connection.
    EXPECT_TRUE(client.IsConnected());
    // Several refused cases still carry a good seed in element 9. It must not be remembered, so
    // the seed is stored only when the notify passes.
    EXPECT_TRUE(client.Session().last_seed.empty() || c.want.empty());
    // An accepted case leaves its seed in the session, which would let the later no-seed cases
    // succeed, so each case gets a new client.
    Fresh();
  }
}

TEST_F(StratumProtocolTest, NotifyParamsOfTheWrongShapeAreTooFew) {
  // An object, a missing params and a string are all treated as having no elements, not as a
  // separate error.
  for (const char* line :
       {R"({"method":"mining.notify","params":{"0":"a"}})", R"({"method":"mining.notify"})",
        R"({"method":"mining.notify","params":"job"})"}) {
    SCOPED_TRACE(line);
    recorder.events.clear();
    EXPECT_EQ(Feed(line), Events{"error: mining.notify had too few parameters"});
  }
}

TEST_F(StratumProtocolTest, NotifyNumbersAndEmptyBranchGiveAJobWithEmptyParts) {
  std::vector<std::string> params = NotifyParams();
  // The elements are raw JSON, so 42 is a number where a string is expected. It becomes an empty
  // job id and the notify still gives a job.
  params[0] = "42";
  params[2] = "12";
  params[4] = "null";
  params[8] = "0";
  Feed(NotifyLine(params));
  ASSERT_EQ(recorder.jobs.size(), 1u);
  EXPECT_EQ(recorder.jobs[0].job_id, "");
  EXPECT_TRUE(recorder.jobs[0].coinb1.empty());
  EXPECT_EQ(recorder.jobs[0].height, 0);
  EXPECT_TRUE(recorder.jobs[0].merkle_branch.empty());
  EXPECT_FALSE(recorder.jobs[0].clean_jobs);
}

TEST_F(StratumProtocolTest, SeedIsRememberedForLaterNotifies) {
  const std::string kOtherSeed(64, 'b');
  std::vector<std::string> nine = NotifyParams();
  nine.resize(9);
  // One byte too short, so it is not taken as a seed; unlike in the no-seed cases, there is an
  // earlier seed to fall back on.
  std::vector<std::string> short_seed = NotifyParams();
  short_seed[9] = "\"" + std::string(62, 'c') + "\"";

  Feed(R"({"id":null,"method":"mining.set_seedhash","params":[")" + kOtherSeed +
       R"(","ignored",123456]})");
  Feed(NotifyLine(nine));
  Feed(NotifyLine(NotifyParams()));  // element 9 replaces the seed
  Feed(NotifyLine(nine));
  Feed(NotifyLine(short_seed));                                        // falls back silently
  Feed(R"({"method":"mining.set_seedhash","params":["00",null,5]})");  // ignored

  EXPECT_EQ(recorder.events, (Events{"info: RandomX key change announced for height 123456",
                                     "job job1", "job job1", "job job1", "job job1"}));
  ASSERT_EQ(recorder.jobs.size(), 4u);
  EXPECT_EQ(ToHex(recorder.jobs[0].seed_hash), kOtherSeed);
  EXPECT_EQ(ToHex(recorder.jobs[1].seed_hash), kSeedHex);
  EXPECT_EQ(ToHex(recorder.jobs[2].seed_hash), kSeedHex);
  EXPECT_EQ(ToHex(recorder.jobs[3].seed_hash), kSeedHex);
  EXPECT_EQ(ToHex(client.Session().last_seed), kSeedHex);
}

TEST_F(StratumProtocolTest, SetSeedhashHeightDefaultsToZeroAndSaturates) {
  Feed(R"({"method":"mining.set_seedhash","params":[")" + kSeedHex + R"("]})");
  // A height beyond 64 bits is clamped to the largest signed value instead of overflowing.
  Feed(R"({"method":"mining.set_seedhash","params":[")" + kSeedHex + R"(",null,1e300]})");
  EXPECT_EQ(recorder.events,
            (Events{"info: RandomX key change announced for height 0",
                    "info: RandomX key change announced for height 9223372036854775807"}));
}

TEST_F(StratumProtocolTest, SetDifficultyPassesOnlyPositiveNumbers) {
  for (const char* value : {"0.001", "0", "-1", "\"5\"", "null", "true", "[2]"}) {
    Feed(std::string(R"({"id":null,"method":"mining.set_difficulty","params":[)") + value + "]}");
  }
  Feed(R"({"method":"mining.set_difficulty","params":[]})");
  Feed(R"({"method":"mining.set_difficulty"})");
  EXPECT_EQ(recorder.difficulties, std::vector<double>{0.001});
  // Just the accepted value produces an event; the refused ones are dropped without an error.
  EXPECT_EQ(recorder.events.size(), 1u);
}

TEST_F(StratumProtocolTest, SetDifficultyOutOfDoubleRangeIsMalformedJson) {
  // 1e999 exceeds the largest double, about 1.8e308, so parsing itself fails. The 1e300 used
  // elsewhere still fits and reaches the clamping code.
  Feed(R"({"method":"mining.set_difficulty","params":[1e999]})");
  EXPECT_TRUE(recorder.difficulties.empty());
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0].rfind("error: the pool sent malformed JSON (", 0), 0u);
}

TEST_F(StratumProtocolTest, SetExtranonceAppliesToLaterJobs) {
  Feed(R"({"method":"mining.set_extranonce","params":["01",4]})");
  recorder.events.clear();
  // The last valid size. The next two messages change extranonce1 but not this 8; the three after
  // them have an unusable extranonce1, so their valid size 2 is ignored too.
  Feed(R"({"method":"mining.set_extranonce","params":["A1B2",8]})");
  Feed(R"({"method":"mining.set_extranonce","params":["c3",9]})");      // size kept
  Feed(R"({"method":"mining.set_extranonce","params":["d4d5","2"]})");  // size kept
  Feed(R"({"method":"mining.set_extranonce","params":["",2]})");        // ignored
  Feed(R"({"method":"mining.set_extranonce","params":["xyz",2]})");     // ignored
  Feed(R"({"method":"mining.set_extranonce","params":[7,2]})");         // ignored
  Feed(NotifyLine(NotifyParams()));
  EXPECT_EQ(recorder.events,
            (Events{"info: extranonce1 changed to a1b2", "info: extranonce1 changed to c3",
                    "info: extranonce1 changed to d4d5", "job job1"}));
  ASSERT_EQ(recorder.jobs.size(), 1u);
  EXPECT_EQ(ToHex(recorder.jobs[0].extranonce1), "d4d5");
  EXPECT_EQ(recorder.jobs[0].extranonce2_size, 8);
}

TEST_F(StratumProtocolTest, ReconnectClosesAndKeepsTheConfiguredPool) {
  Authorize();
  QueueShare("kept");
  Feed(R"({"id":null,"method":"client.reconnect","params":["evil.example",4444,0]})");
  EXPECT_EQ(recorder.events, Events{"info: the pool asked us to reconnect"});
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.IsAuthorized());
  // The host and port in the message are not taken over, so the next connection still goes to the
  // configured pool.
  EXPECT_EQ(client.settings().host, "127.0.0.1");
  EXPECT_EQ(client.settings().port, 3333);
  // The unsent share stays in the queue after the close, where DropSubmits can count it.
  EXPECT_EQ(client.QueuedSubmits().size(), 1u);
}

TEST_F(StratumProtocolTest, UnknownMethodsAndStrayValuesAreIgnoredAndNotAnswered) {
  const char* kLines[] = {
      R"({"id":5,"method":"client.show_message","params":["hello"]})",
      R"({"id":6,"method":"client.get_version","params":[]})",
      R"({"method":7,"id":77,"result":true})",
      R"([1,2,3])",
      R"(null)",
      R"({})",
  };
  for (const char* line : kLines) Feed(line);
  EXPECT_TRUE(recorder.events.empty());
  // Some of these lines are requests with an id, yet the client sends no reply, not even an error.
  EXPECT_EQ(DrainPeer(peer), "");
  EXPECT_TRUE(client.IsConnected());
}

TEST_F(StratumProtocolTest, MalformedJsonIsReportedAndTheConnectionKept) {
  Feed(R"({"id":1,"result":)");
  ASSERT_EQ(recorder.events.size(), 1u);
  const std::string& event = recorder.events[0];
  EXPECT_EQ(event.rfind("error: the pool sent malformed JSON (", 0), 0u);
  EXPECT_EQ(event.back(), ')');
  EXPECT_TRUE(client.IsConnected());
}

TEST_F(StratumProtocolTest, HostileShapesDoNotCrash) {
  // Nesting this deep must come back as a parse error rather than exhaust the stack.
  std::string deep(100000, '[');
  Feed(deep);
  std::string huge = R"({"method":"mining.notify","params":[)";
  // Gives 200001 parameters. There is no upper limit on the count, so the check gets as far as
  // element 1, an array where the prevhash should be.
  for (int i = 0; i < 200000; ++i) huge += "[],";
  huge += "0]}";
  Feed(huge);
  std::vector<std::string> params = NotifyParams();
  params[4] = "[";
  // A branch of 5000 well-formed hashes is accepted whole; its length alone is no reason to refuse
  // the job.
  for (int i = 0; i < 5000; ++i) params[4] += (i ? ",\"" : "\"") + kNodeHex + "\"";
  params[4] += "]";
  Feed(NotifyLine(params));
  ASSERT_EQ(recorder.events.size(), 3u);
  EXPECT_EQ(recorder.events[0].rfind("error: the pool sent malformed JSON (", 0), 0u);
  EXPECT_EQ(recorder.events[1], "error: mining.notify carried a malformed prevhash");
  ASSERT_EQ(recorder.jobs.size(), 1u);
  EXPECT_EQ(recorder.jobs[0].merkle_branch.size(), 5000u);
}

}  // namespace
}  // namespace kuv
