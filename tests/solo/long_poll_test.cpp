#include "solo/long_poll.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "solo/refresh_spacing.h"
#include "tests/loopback.h"

namespace kuv {
namespace {

constexpr int kWaitMs = 5000;

// A node on 127.0.0.1 that takes connections one after another, reads one request from
// each and answers it with the next canned reply; once the replies are used up it holds
// the connection unanswered, as a node holds a long poll, until it is destroyed.
class ScriptedNode {
 public:
  explicit ScriptedNode(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listener_ = ListenOnLoopback(4, port_);
    if (listener_ < 0) ADD_FAILURE() << "cannot listen on 127.0.0.1";
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedNode() {
    done_ = true;
    thread_.join();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }
  // When each request had been read in full, on SteadyMilliseconds.
  std::vector<int64_t> request_times() {
    std::lock_guard<std::mutex> guard(mutex_);
    return request_times_;
  }
  // Waits until `count` requests have come in; false after a bounded wait.
  bool WaitForRequests(size_t count) {
    for (int waited = 0; waited < kWaitMs; waited += 10) {
      if (requests().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  void Serve() {
    for (size_t index = 0; !done_; ++index) {
      pollfd waiting{listener_, POLLIN, 0};
      while (!done_ && ::poll(&waiting, 1, 50) != 1) {
      }
      if (done_) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char chunk[4096];
      while (!Complete(request)) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, kWaitMs) != 1) break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, size_t(n));
      }
      {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
        request_times_.push_back(SteadyMilliseconds());
      }
      if (index < replies_.size()) {
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(replies_[index].size()) +
            "\r\n\r\n" + replies_[index];
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::close(fd);
    }
  }

  static bool Complete(const std::string& request) {
    const size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string kLength = "Content-Length: ";
    const size_t at = request.find(kLength);
    const size_t body =
        at == std::string::npos || at > end ? 0 : std::stoul(request.substr(at + kLength.size()));
    return request.size() >= end + 4 + body;
  }

  const std::vector<std::string> replies_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int64_t> request_times_;
};

NodeRpcClient ClientFor(uint16_t port) {
  NodeRpcClient client;
  client.host = "127.0.0.1";
  client.port = port;
  client.credentials.user = "u";
  return client;
}

TEST(LongPoll, PassesTheIdBackAndFollowsTheOneInTheAnswer) {
  ScriptedNode node({R"({"result":{"longpollid":"next","height":7},"error":null})"});
  std::atomic<bool> running{true};
  std::atomic<int> results{0};
  LongPoll long_poll(ClientFor(node.port()), running, [&results] { results.fetch_add(1); });
  long_poll.Follow(PeerText("tip\"1"));
  std::thread thread(&LongPoll::Run, &long_poll);

  ASSERT_TRUE(node.WaitForRequests(2));  // the second one is held
  EXPECT_EQ(results.load(), 1);
  JsonValue result;
  ASSERT_TRUE(long_poll.Take(result));
  EXPECT_EQ(result.Get("height").number, 7);
  EXPECT_FALSE(long_poll.Take(result));  // each answer is taken once

  const std::vector<std::string> requests = node.requests();
  const std::string first = requests[0].substr(requests[0].find("\r\n\r\n") + 4);
  EXPECT_EQ(first, R"({"jsonrpc":"1.0","id":"kuv-miner","method":"getblocktemplate","params":)"
                   R"([{"rules":["segwit"],"longpollid":"tip\"1"}]})");
  EXPECT_NE(requests[1].find(R"("longpollid":"next")"), std::string::npos) << requests[1];

  running.store(false);  // the held request is given up
  thread.join();
  EXPECT_EQ(results.load(), 1);
}

TEST(LongPoll, ANodeThatAnswersAtOnceGetsOnePollPerSpacing) {
  std::vector<std::string> replies;
  for (int i = 0; i < 4; ++i)
    replies.push_back(R"({"result":{"longpollid":"fresh)" + std::to_string(i) +
                      R"(","height":7},"error":null})");
  ScriptedNode node(replies);
  std::atomic<bool> running{true};
  LongPoll long_poll(ClientFor(node.port()), running, [] {});
  long_poll.Follow(PeerText("first"));
  const int64_t started = SteadyMilliseconds();
  std::thread thread(&LongPoll::Run, &long_poll);

  // The fifth is held; each of the four before it was answered at once.
  ASSERT_TRUE(node.WaitForRequests(5));
  const std::vector<int64_t> times = node.request_times();
  for (size_t i = 1; i < times.size(); ++i) {
    SCOPED_TRACE(i);
    // A poll reaches the node after it started, and no sooner than the spacing lets it.
    EXPECT_GE(times[i] - started, int64_t(i) * RefreshSpacing::kMinIntervalMs);
  }
  EXPECT_NE(node.requests()[4].find(R"("longpollid":"fresh3")"), std::string::npos);
  running.store(false);
  thread.join();
}

TEST(LongPoll, AsksNothingUntilATemplateCarriesAnId) {
  ScriptedNode node({});
  std::atomic<bool> running{true};
  LongPoll long_poll(ClientFor(node.port()), running, [] {});
  long_poll.Follow(PeerText(""));
  std::thread thread(&LongPoll::Run, &long_poll);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(node.requests().empty());

  long_poll.Follow(PeerText("id"));
  EXPECT_TRUE(node.WaitForRequests(1));
  running.store(false);
  thread.join();
}

}  // namespace
}  // namespace kuv
