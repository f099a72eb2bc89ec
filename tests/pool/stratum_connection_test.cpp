#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pool/stratum_client.h"
#include "pool_test_util.h"
#include "tests/loopback.h"

namespace kuv {
namespace {

using namespace testing_pool;
using Events = std::vector<std::string>;

constexpr int64_t kSecond = 1000000000;
const char kSubscribeLine[] =
    "{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"kuv-miner/1.0.0\"]}";

// One accepted connection on 127.0.0.1, served by `script` on its own thread. Every wait
// is bounded so a broken client cannot hang the test.
class LocalPool {
 public:
  explicit LocalPool(std::function<void(LocalPool&)> script) {
    listen_fd_ = ListenOnLoopback(1, port);
    if (listen_fd_ < 0) std::abort();
    thread_ = std::thread([this, script] {
      pollfd waiting{listen_fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 10000) != 1) return;
      fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      script(*this);
      close(fd);
    });
  }
  ~LocalPool() {
    thread_.join();
    close(listen_fd_);
  }

  // One line without its LF, or "" after 10 s or at the end of the stream.
  std::string ReadLine() {
    while (true) {
      size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 10000) != 1) return "";
      char chunk[4096];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buffer_.append(chunk, n);
    }
  }
  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += n;
    }
  }
  // The next bytes to arrive (one read), or "" after 10 s or at the end of the stream.
  std::string ReadSome() {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 10000) != 1) return "";
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    return n > 0 ? std::string(chunk, n) : "";
  }
  // Waits (bounded) until the client closes its end.
  void WaitForClose() {
    pollfd readable{fd, POLLIN, 0};
    char chunk[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::poll(&readable, 1, 1000) == 1 && recv(fd, chunk, sizeof chunk, 0) <= 0) return;
    }
  }

  uint16_t port = 0;
  int fd = -1;

 private:
  int listen_fd_ = -1;
  std::thread thread_;
  std::string buffer_;
};

class StratumConnectionTest : public ::testing::Test {
 protected:
  StratumSettings settings = PoolSettings("127.0.0.1", 0, "kuv1qpayout", "x");
  std::optional<StratumClient> holder_;
  // The client under test; Rebuild puts a new one, built from `settings`, in its place.
  StratumClient& client = holder_.emplace(settings);
  Recorder recorder;

  void SetUp() override { recorder.Attach(client); }

  void Rebuild() {
    holder_.emplace(settings);
    recorder.Attach(client);
  }
  void ConnectTo(const LocalPool& pool) {
    settings.port = pool.port;
    Rebuild();
    std::string error;
    ASSERT_TRUE(client.Connect(error)) << error;
  }
  // Polls until `done` holds or `max_polls` steps have run.
  bool PollUntil(const std::function<bool()>& done, int max_polls) {
    for (int i = 0; i < max_polls && !done(); ++i) client.Poll();
    return done();
  }
};

TEST_F(StratumConnectionTest, HandshakeAndSubmitGoOutAsExactLines) {
  std::vector<std::string> received;
  {
    LocalPool pool([&](LocalPool& server) {
      received.push_back(server.ReadLine());
      server.Send(R"({"id":1,"result":[null,"0a0b",4],"error":null})"
                  "\n");
      received.push_back(server.ReadLine());
      server.Send(R"({"id":2,"result":true,"error":null})"
                  "\n");
      received.push_back(server.ReadLine());
      server.Send(R"({"id":100,"result":false,"error":[23,"Low difficulty share",null]})"
                  "\n");
      server.WaitForClose();
    });
    ConnectTo(pool);
    ASSERT_TRUE(PollUntil([&] { return client.IsAuthorized(); }, 20));
    StratumJob job;
    job.job_id = PeerText("7f");
    job.extranonce2_hex = "00000001";
    job.ntime = 0x0102a0b0;
    client.QueueSubmit(job, 7);
    EXPECT_TRUE(PollUntil([&] { return recorder.events.size() == 3; }, 20));
    client.Close();
  }
  EXPECT_EQ(received, (std::vector<std::string>{
                          kSubscribeLine,
                          R"({"id":2,"method":"mining.authorize","params":["kuv1qpayout","x"]})",
                          R"({"id":100,"method":"mining.submit","params":["kuv1qpayout","7f",)"
                          R"("00000001","0102a0b0","00000007"]})"}));
  EXPECT_EQ(recorder.events,
            (Events{"info: subscribed: extranonce1=0a0b extranonce2 size=4",
                    "info: authorized as kuv1qpayout", "rejected 'Low difficulty share'"}));
}

TEST_F(StratumConnectionTest, AShareQueuedDuringTheWaitEndsItAndGoesOutNext) {
  int peer = ConnectToPair(client);
  client.HandleLine(R"({"id":2,"result":true})");
  client.SetReadWait(20000);
  StratumJob job;
  job.job_id = PeerText("7f");
  job.extranonce2_hex = "00000001";
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.QueueSubmit(job, 7);
  });
  const auto start = std::chrono::steady_clock::now();
  client.Poll();  // nothing from the pool: only the share can end this wait
  const auto waited = std::chrono::steady_clock::now() - start;
  worker.join();
  EXPECT_LT(waited, std::chrono::seconds(10));
  client.SetReadWait(0);
  client.Poll();
  EXPECT_EQ(DrainPeer(peer), R"({"id":100,"method":"mining.submit","params":["kuv1qpayout","7f",)"
                             R"("00000001","00000000","00000007"]})"
                             "\n");
  // The wake-up was used up: with nothing queued the next wait runs its course.
  client.SetReadWait(300);
  const auto quiet_start = std::chrono::steady_clock::now();
  client.Poll();
  EXPECT_GE(std::chrono::steady_clock::now() - quiet_start, std::chrono::milliseconds(250));
  close(peer);
}

TEST_F(StratumConnectionTest, ChunksAreSplitIntoTrimmedLines) {
  auto difficulty = [](int value) {
    return R"({"method":"mining.set_difficulty","params":[)" + std::to_string(value) + "]}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<double> want;
    std::string left;  // unfinished tail kept for the next step
  };
  const Case kCases[] = {
      {"several lines in one chunk", {difficulty(1) + "\n" + difficulty(2) + "\n"}, {1, 2}, ""},
      {"CR LF and trailing spaces",
       {difficulty(1) + "\r\n" + difficulty(2) + " \r \r\n" + difficulty(3) + "   \n"},
       {1, 2, 3},
       ""},
      {"line split across chunks",
       {difficulty(1).substr(0, 10), difficulty(1).substr(10), "\n" + difficulty(2).substr(0, 4)},
       {1},
       difficulty(2).substr(0, 4)},
      {"blank lines ignored", {"\n\r\n   \n \r \n" + difficulty(4) + "\n"}, {4}, ""},
      {"LF alone at the end of a chunk", {difficulty(5), "\n"}, {5}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StratumClient fresh{PoolSettings("127.0.0.1", 0, "u", "x")};
    Recorder events;
    events.Attach(fresh);
    int peer = ConnectToPair(fresh);
    for (const std::string& chunk : c.chunks) fresh.ReceiveBytes(chunk.data(), chunk.size());
    EXPECT_EQ(events.difficulties, c.want);
    EXPECT_EQ(events.events.size(), c.want.size());  // no malformed-JSON reports
    EXPECT_EQ(fresh.UnfinishedLine(), c.left);
    close(peer);
  }
}

TEST_F(StratumConnectionTest, TrailingTabIsNotTrimmed) {
  std::string buffer = "a\t \r\nb\n";
  std::vector<std::string> lines;
  TakeLines(buffer, [&](const std::string& line) {
    lines.push_back(line);
    return true;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"a\t", "b"}));
}

TEST_F(StratumConnectionTest, LinesStopWhenAHandlerClosesTheConnection) {
  int peer = ConnectToPair(client);
  const std::string chunk = R"({"method":"client.reconnect"})"
                            "\n"
                            R"({"method":"mining.set_difficulty","params":[2]})"
                            "\n";
  client.ReceiveBytes(chunk.data(), chunk.size());
  EXPECT_EQ(recorder.events, Events{"info: the pool asked us to reconnect"});
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.PoolClosed());
  close(peer);
}

TEST_F(StratumConnectionTest, ExactlyOneMebibyteIsSplitButOneMoreByteDisconnects) {
  const std::string line = R"({"method":"mining.set_difficulty","params":[5]})";
  std::string full_line =
      line + std::string(StratumClient::kMaxBufferedBytes - line.size() - 1, ' ') + "\n";
  std::promise<void> first_consumed, tail_buffered;
  std::future<void> first_consumed_seen = first_consumed.get_future();
  std::future<void> tail_buffered_seen = tail_buffered.get_future();
  LocalPool pool([&](LocalPool& server) {
    server.ReadLine();
    server.Send(full_line);
    first_consumed_seen.wait_for(std::chrono::seconds(20));
    server.Send(std::string(StratumClient::kMaxBufferedBytes, 'x'));
    tail_buffered_seen.wait_for(std::chrono::seconds(20));
    server.Send("x");
    server.WaitForClose();
  });
  ConnectTo(pool);
  EXPECT_TRUE(PollUntil([&] { return !recorder.difficulties.empty(); }, 1000));
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(client.UnfinishedLine().empty());
  first_consumed.set_value();

  EXPECT_TRUE(PollUntil(
      [&] { return client.UnfinishedLine().size() == StratumClient::kMaxBufferedBytes; }, 1000));
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(recorder.events.size(), 1u);
  tail_buffered.set_value();

  EXPECT_TRUE(PollUntil([&] { return !client.IsConnected(); }, 20));
  EXPECT_EQ(recorder.events.back(), "error: the pool sent an oversized line; disconnecting");
  EXPECT_FALSE(client.PoolClosed());  // the miner ended this one
}

TEST_F(StratumConnectionTest, PeerCloseIsReported) {
  LocalPool pool([](LocalPool& server) { server.ReadLine(); });
  ConnectTo(pool);
  EXPECT_TRUE(PollUntil([&] { return !client.IsConnected(); }, 20));
  EXPECT_EQ(recorder.events, Events{"error: the pool closed the connection"});
  EXPECT_FALSE(client.IsAuthorized());
  EXPECT_TRUE(client.PoolClosed());
  client.Close();  // closing what is closed changes nothing
  EXPECT_TRUE(client.PoolClosed());
}

TEST_F(StratumConnectionTest, SilentPoolIsDroppedOnceBeyondTheLimit) {
  settings.silence_limit_seconds = 1;
  LocalPool pool([](LocalPool& server) { server.WaitForClose(); });
  ConnectTo(pool);
  client.Poll();  // about one second of silence: not beyond the limit yet
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(PollUntil([&] { return !client.IsConnected(); }, 5));
  ASSERT_EQ(recorder.events.size(), 1u);
  int seconds = 0;
  ASSERT_EQ(std::sscanf(recorder.events[0].c_str(), "error: no job or reply from the pool for %ds",
                        &seconds),
            1);
  EXPECT_GE(seconds, 2);
  EXPECT_NE(recorder.events[0].find("s -- the connection is carrying nothing; reconnecting"),
            std::string::npos);
}

TEST_F(StratumConnectionTest, ConnectToAClosedPortFails) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);  // bound but never listening: the port now refuses connections
  settings.port = ntohs(address.sin_port);
  Rebuild();

  std::string error;
  EXPECT_FALSE(client.Connect(error));
  EXPECT_EQ(error, "cannot connect to 127.0.0.1:" + std::to_string(settings.port) + ": " +
                       std::strerror(ECONNREFUSED));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(recorder.events.empty());
}

TEST_F(StratumConnectionTest, ConnectResetsTheConnectionButKeepsProtocolState) {
  LocalPool pool([](LocalPool& server) { server.WaitForClose(); });
  settings.port = pool.port;
  Rebuild();
  // A session with state of every kind: a refusal, an extranonce1, a share sent (the next id
  // moves on, its answer can no longer come), an authorization and half a line.
  int peer = ConnectToPair(client);
  client.HandleLine(R"({"id":2,"result":false})");
  close(peer);
  peer = ConnectToPair(client);
  client.HandleLine(R"({"method":"mining.set_extranonce","params":["01",4]})");
  client.HandleLine(R"({"id":2,"result":true})");
  StratumJob job;
  job.job_id = PeerText("j");
  client.QueueSubmit(job, 1);
  client.FlushSubmits();
  const std::string half_line = R"({"id":100,)";
  client.ReceiveBytes(half_line.data(), half_line.size());
  ASSERT_EQ(client.UnfinishedLine(), half_line);
  ASSERT_TRUE(client.IsAuthorized());
  close(peer);

  std::string error;
  ASSERT_TRUE(client.Connect(error)) << error;
  EXPECT_TRUE(client.UnfinishedLine().empty());
  EXPECT_FALSE(client.IsAuthorized());
  const StratumSession session = client.Session();
  EXPECT_NE(session.last_activity, 0);
  EXPECT_EQ(session.next_id, 101);
  EXPECT_TRUE(session.pending_submits.empty());
  EXPECT_EQ(client.TakeUnanswered(), 1u);
  EXPECT_EQ(session.extranonce1, Bytes{1});
  EXPECT_EQ(session.authorize_refusals, 1);
  client.Close();
}

TEST_F(StratumConnectionTest, ClosedClientSendsAndPollsNothing) {
  client.SendLine("{\"id\":9}");
  client.Poll();
  client.Close();
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(client.Session().last_poll_steady, 0);
}

TEST_F(StratumConnectionTest, WriteFailureIsReportedAndCloses) {
  int peer = ConnectToPair(client);
  close(peer);
  client.SendLine("{}");
  EXPECT_EQ(recorder.events, Events{std::string("error: write failed: ") + std::strerror(EPIPE)});
  EXPECT_FALSE(client.IsConnected());
}

// Pools that break the TLS handshake: each attempt ends in Connect with one message, within
// the handshake's time limit, and nothing of the Stratum dialogue leaves in the clear.
TEST_F(StratumConnectionTest, BrokenTlsHandshakesFailTheAttempt) {
  signal(SIGPIPE, SIG_IGN);  // as the program does: an alert may go to a closed socket
  struct Case {
    const char* name;
    std::function<void(LocalPool&)> script;  // runs after the client's first bytes arrived
    std::string want;                        // the error after "TLS handshake with h:p "
  };
  const Case kCases[] = {
      {"plain Stratum line instead of TLS",
       [](LocalPool& server) {
         server.Send(R"({"id":1,"result":[null,"0a0b",4],"error":null})"
                     "\n");
         server.WaitForClose();
       },
       "failed: wrong version number"},
      {"HTTP error instead of TLS",
       [](LocalPool& server) {
         server.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
         server.WaitForClose();
       },
       "failed: wrong version number"},
      {"closes after the hello", [](LocalPool&) {}, "failed: the pool closed the connection"},
      {"closes inside a record",
       [](LocalPool& server) { server.Send(std::string("\x16\x03\x03\x00\x40hello", 10)); },
       "failed: the pool closed the connection"},
      {"stalls", [](LocalPool& server) { server.WaitForClose(); }, "timed out after 1s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string first_bytes;
    Recorder events;
    {
      LocalPool pool([&](LocalPool& server) {
        first_bytes = server.ReadSome();
        c.script(server);
      });
      StratumClient tls_client{
          PoolSettings("127.0.0.1", pool.port, "kuv1qpayout", "x", TlsSettings{true, {}, 1000})};
      events.Attach(tls_client);
      std::string error;
      EXPECT_FALSE(tls_client.Connect(error));
      EXPECT_EQ(error, "TLS handshake with 127.0.0.1:" + std::to_string(pool.port) + " " + c.want);
      EXPECT_FALSE(tls_client.IsConnected());
      tls_client.SendLine("{\"id\":9}");  // dropped: there is no connection
    }
    // A TLS handshake record (a ClientHello), never a Stratum line.
    ASSERT_GE(first_bytes.size(), 3u);
    EXPECT_EQ(first_bytes.substr(0, 2), "\x16\x03");
    EXPECT_EQ(first_bytes.find("mining."), std::string::npos);
    EXPECT_TRUE(events.events.empty());
  }
}

// A connect the pool never completes (its accept queue is full, so its SYNs go unanswered)
// and a TLS handshake it never answers (accepted by the kernel, never read): each ends
// soon after the stop request, or at the connect's own time limit when nobody asks.
TEST_F(StratumConnectionTest, StuckConnectAndHandshakeEndOnStopOrTimeOut) {
  struct Case {
    const char* name;
    bool tls;          // the listener queues the connection, and the handshake stalls
    bool stop;         // stop requested 300 ms in; otherwise a 500 ms connect time limit
    std::string want;  // after "127.0.0.1:<port>"
  };
  constexpr int64_t kStuckTimeoutMs = 10000;  // the connect and handshake time-outs
  const Case kCases[] = {
      {"connect, stopped", false, true, ": cancelled"},
      {"connect, timed out", false, false, std::string(": ") + std::strerror(ETIMEDOUT)},
      {"handshake, stopped", true, true, " cancelled"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    // Backlog 0 takes one connection into the queue; with the filler there, the next waits.
    const int listener = ListenOnLoopback(c.tls ? 4 : 0, port);
    ASSERT_GE(listener, 0);
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (!c.tls) {
      ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    StratumSettings stuck_settings = PoolSettings("127.0.0.1", port, "kuv1qpayout", "x",
                                                  TlsSettings{c.tls, {}, kStuckTimeoutMs});
    stuck_settings.connect_timeout_ms = c.stop ? kStuckTimeoutMs : 500;
    StratumClient stuck{stuck_settings};
    const auto start = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
          .count();
    };
    int asked = 0;
    Recorder events;
    // Granted only from the second look on: a loaded machine may hold up the first one past
    // the 300 ms, and the stop must still come from a look between short waits.
    events.Attach(stuck, [&] { return ++asked >= 2 && c.stop && elapsed_ms() >= 300; });
    std::string error;
    EXPECT_FALSE(stuck.Connect(error));
    const int64_t took_ms = elapsed_ms();
    EXPECT_EQ(error, std::string(c.tls ? "TLS handshake with " : "cannot connect to ") +
                         "127.0.0.1:" + std::to_string(port) + c.want);
    // Short waits between looks at the flag, but no busy loop. The client counts whole
    // milliseconds, so its deadline can fall up to one tick before ours. What a prompt end
    // rules out is the 10-second time-out: ending before it could have (one tick early) is
    // proof that the stop, or the 500 ms limit, ended the wait. How much sooner depends on
    // the machine: setting up TLS under ASan beside busy cores took 2.4 s, and 5.1 s under
    // a heavier load.
    EXPECT_GE(took_ms, c.stop ? 300 : 499);
    EXPECT_LT(took_ms, kStuckTimeoutMs - 1);
    EXPECT_GE(asked, c.stop ? 2 : 1);
    EXPECT_LT(asked, 100);
    EXPECT_FALSE(stuck.IsConnected());
    EXPECT_TRUE(events.events.empty());
    close(filler);
    close(listener);
  }
}

TEST(WatchdogClockTest, SuspendNeedsAWallLeadBeyondTheGrace) {
  const int64_t kSteady = 1000 * kSecond, kWall = 1700000000 * kSecond;
  struct Case {
    const char* name;
    int64_t steady_elapsed, wall_elapsed, grace;
    bool suspended;
    int64_t gap;
  };
  const Case kCases[] = {
      {"ten minutes asleep", 1 * kSecond, 601 * kSecond, 60, true, 600},
      {"lead equal to grace", 1 * kSecond, 61 * kSecond, 60, false, 60},
      {"lead one beyond grace", 1 * kSecond, 62 * kSecond, 60, true, 61},
      {"grace 0, one second lead", 1 * kSecond, 2 * kSecond, 0, true, 1},
      {"grace 0, fractions truncate", kSecond, 2 * kSecond - 1, 0, false, 0},
      {"grace 90 tolerates 90", 0, 90 * kSecond, 90, false, 90},
      {"wall clock set back", 10 * kSecond, -3600 * kSecond, 60, false, -3610},
      {"negative grace", kSecond, kSecond, -1, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PollClockCheck check = CheckPollClocks(kSteady, kWall, kSteady + c.steady_elapsed,
                                           kWall + c.wall_elapsed, kSteady, c.grace);
    EXPECT_EQ(check.suspended, c.suspended);
    EXPECT_EQ(check.gap_seconds, c.gap);
    if (c.suspended) {
      EXPECT_EQ(check.activity_shift_ns, 0);
    }
  }
}

TEST(WatchdogClockTest, StalledLoopPushesActivityBack) {
  const int64_t kSteady = 1000 * kSecond, kWall = 1700000000 * kSecond;
  struct Case {
    int64_t elapsed, last_activity, shift;
  };
  const Case kCases[] = {{20 * kSecond, 1, 20 * kSecond},
                         {5 * kSecond, 1, 0},
                         {5 * kSecond + 1, 1, 5 * kSecond + 1},
                         {20 * kSecond, 0, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.elapsed);
    PollClockCheck check = CheckPollClocks(kSteady, kWall, kSteady + c.elapsed, kWall + c.elapsed,
                                           c.last_activity, 60);
    EXPECT_FALSE(check.suspended);
    EXPECT_EQ(check.activity_shift_ns, c.shift);
  }
}

TEST(WatchdogClockTest, SilenceIsStrictlyBeyondTheLimit) {
  const int64_t kActivity = 50 * kSecond;
  EXPECT_EQ(SilenceBeyondLimit(kActivity, kActivity + 30 * kSecond, 30), -1);
  EXPECT_EQ(SilenceBeyondLimit(kActivity, kActivity + 31 * kSecond - 1, 30), -1);
  EXPECT_EQ(SilenceBeyondLimit(kActivity, kActivity + 31 * kSecond, 30), 31);
  EXPECT_EQ(SilenceBeyondLimit(0, kActivity + 3600 * kSecond, 30), -1);
}

// Poll with clocks under the test's control, on a socket pair whose reads time out at once.
class PollClockTest : public StratumConnectionTest {
 protected:
  int64_t steady = 5000 * kSecond;
  int64_t wall = 1700000000 * kSecond;
  int peer = -1;

  void SetUp() override {
    settings.steady_clock_ns = [this] { return steady; };
    settings.wall_clock_ns = [this] { return wall; };
    settings.read_wait_ms = 1;
    Reconnect();
  }
  void TearDown() override { close(peer); }
  // A new client from `settings` on a new socket pair.
  void Reconnect() {
    if (peer != -1) close(peer);
    Rebuild();
    peer = ConnectToPair(client);
    ASSERT_EQ(client.Session().last_activity, steady);
  }
  void Advance(int64_t steady_ns, int64_t wall_ns) {
    steady += steady_ns;
    wall += wall_ns;
  }
};

TEST_F(PollClockTest, SuspendIsReportedAndCloses) {
  ASSERT_EQ(settings.suspend_grace_seconds, 60);
  client.Poll();
  Advance(kSecond, 601 * kSecond);
  client.Poll();
  EXPECT_EQ(recorder.events,
            Events{"error: this machine was suspended for about 600s -- the pool stopped hearing "
                   "from us long ago; reconnecting"});
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.Session().last_poll_steady, steady);
  EXPECT_EQ(client.Session().last_poll_wall, wall);
}

TEST_F(PollClockTest, SilenceLimitCountsOnlyTimeThePollLoopRan) {
  settings.silence_limit_seconds = 30;
  Reconnect();
  client.HandleLine(R"({"id":2,"result":true})");  // authorized: the silence limit alone
  recorder.events.clear();
  client.Poll();
  Advance(25 * kSecond, 25 * kSecond);  // the loop itself was held up: not silence
  client.Poll();
  for (int i = 0; i < 6; ++i) {
    Advance(5 * kSecond, 5 * kSecond);
    client.Poll();
  }
  EXPECT_TRUE(client.IsConnected());  // exactly 30 s of polled silence
  Advance(kSecond, kSecond);
  client.Poll();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(recorder.events,
            Events{"error: no job or reply from the pool for 31s -- the connection is carrying "
                   "nothing; reconnecting"});
}

// Submits still unanswered kAnswerWaitSeconds after they were sent are given up on at the
// next poll step, oldest first; the rest wait on.
TEST_F(PollClockTest, SubmitsWithoutAnAnswerForTheWholeWaitAreForgotten) {
  constexpr int64_t kWait = StratumClient::kAnswerWaitSeconds * kSecond;
  client.HandleLine(R"({"id":2,"result":true})");
  StratumJob job;
  job.job_id = PeerText("j");
  client.QueueSubmit(job, 1);
  client.Poll();  // sends id 100
  Advance(kWait / 2, kWait / 2);
  client.QueueSubmit(job, 2);
  client.Poll();  // sends id 101
  ASSERT_EQ(PendingIds(client), (std::vector<int64_t>{100, 101}));

  Advance(kWait / 2, kWait / 2);  // id 100 has waited exactly the whole wait
  client.Poll();
  EXPECT_EQ(PendingIds(client).size(), 2u);
  Advance(1, 1);
  client.Poll();
  EXPECT_EQ(PendingIds(client), std::vector<int64_t>{101});
  EXPECT_EQ(client.TakeUnanswered(), 1u);
  EXPECT_TRUE(client.IsConnected());
  Advance(kWait, kWait);
  client.Poll();
  EXPECT_TRUE(PendingIds(client).empty());
  EXPECT_EQ(client.TakeUnanswered(), 1u);
}

TEST_F(PollClockTest, ReceivedBytesCountAsActivity) {
  settings.silence_limit_seconds = 30;
  Reconnect();
  client.HandleLine(R"({"id":2,"result":true})");
  client.Poll();
  for (int i = 0; i < 5; ++i) {
    Advance(5 * kSecond, 5 * kSecond);
    client.Poll();
  }
  ASSERT_EQ(send(peer, "x", 1, 0), 1);  // not even a whole line
  Advance(5 * kSecond, 5 * kSecond);
  client.Poll();
  EXPECT_EQ(client.Session().last_activity, steady);
  for (int i = 0; i < 6; ++i) {
    Advance(5 * kSecond, 5 * kSecond);
    client.Poll();
  }
  EXPECT_TRUE(client.IsConnected());
  Advance(kSecond, kSecond);
  client.Poll();
  EXPECT_FALSE(client.IsConnected());
}

// A pool that never answers the subscribe or the authorize is left kAuthorizeWaitSeconds of
// polled time after the connection was made, however much else it sends meanwhile (here a
// line it cannot use every five seconds, which keeps the silence limit from ever firing),
// and a held-up poll loop does not count.
TEST_F(PollClockTest, APoolThatNeverAuthorizesIsLeftAfterTheWaitWhateverElseItSends) {
  constexpr int64_t kWait = StratumClient::kAuthorizeWaitSeconds;
  settings.silence_limit_seconds = 600;
  Reconnect();
  client.Poll();
  Advance(20 * kSecond, 20 * kSecond);  // the loop itself was held up
  client.Poll();
  recorder.events.clear();
  for (int64_t elapsed = 0; elapsed < kWait; elapsed += 5) {
    ASSERT_EQ(send(peer, "{}\n", 3, 0), 3);
    Advance(5 * kSecond, 5 * kSecond);
    client.Poll();
  }
  EXPECT_TRUE(client.IsConnected());  // exactly the whole wait
  Advance(kSecond, kSecond);
  client.Poll();
  EXPECT_FALSE(client.IsConnected());
  ASSERT_FALSE(recorder.events.empty());
  EXPECT_EQ(recorder.events.back(),
            "error: the pool has not authorized us 30 s after the connection was made; "
            "reconnecting");

  // Authorized in time, the same connection stays.
  Reconnect();
  client.Poll();
  client.HandleLine(R"({"id":2,"result":true})");
  Advance((kWait + 5) * kSecond / 2, (kWait + 5) * kSecond / 2);
  ASSERT_EQ(send(peer, "{}\n", 3, 0), 3);
  client.Poll();
  Advance((kWait + 5) * kSecond / 2, (kWait + 5) * kSecond / 2);
  client.Poll();
  EXPECT_TRUE(client.IsConnected());
}

}  // namespace
}  // namespace kuv
