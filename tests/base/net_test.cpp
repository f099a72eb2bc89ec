#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace kuv {
namespace {

// A socket bound to 127.0.0.1 on a port of the kernel's choosing, listening with `backlog`
// unless it is negative (then bound only, so the port refuses connections).
int BindLoopback(int backlog, uint16_t& port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      (backlog >= 0 && listen(sock, backlog) != 0)) {
    close(sock);
    return -1;
  }
  port = ntohs(address.sin_port);
  return sock;
}

TcpAddress Loopback(uint16_t port) {
  std::vector<TcpAddress> found;
  std::string error;
  EXPECT_TRUE(ResolveTcp("127.0.0.1", port, false, found, error)) << error;
  return found.empty() ? TcpAddress{} : found.front();
}

// A listener whose accept queue is full: a further connect is never answered.
struct StuckListener {
  int listener = -1, filler = -1;
  uint16_t port = 0;
  StuckListener() {
    listener = BindLoopback(0, port);  // backlog 0 still queues one connection
    filler = socket(AF_INET, SOCK_STREAM, 0);
    const TcpAddress address = Loopback(port);
    EXPECT_EQ(connect(filler, reinterpret_cast<const sockaddr*>(&address.address), address.length),
              0);
  }
  ~StuckListener() {
    close(filler);
    close(listener);
  }
};

TEST(Net, ResolveTcpGivesTheAddressWithItsPort) {
  std::vector<TcpAddress> found;
  std::string error;
  ASSERT_TRUE(ResolveTcp("127.0.0.1", 8333, false, found, error)) << error;
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].family, AF_INET);
  ASSERT_EQ(found[0].length, socklen_t(sizeof(sockaddr_in)));
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&found[0].address);
  EXPECT_EQ(ntohs(v4->sin_port), 8333);
  EXPECT_EQ(ntohl(v4->sin_addr.s_addr), uint32_t(INADDR_LOOPBACK));
}

TEST(Net, ConnectTcpMovesPastARefusingAddressToOneThatAccepts) {
  uint16_t refusing_port = 0, open_port = 0;
  const int refusing = BindLoopback(-1, refusing_port);
  const int listener = BindLoopback(4, open_port);
  ASSERT_GE(refusing, 0);
  ASSERT_GE(listener, 0);

  int failure = -1;
  const int sock = ConnectTcp({Loopback(refusing_port), Loopback(open_port)}, {}, failure);
  ASSERT_GE(sock, 0);
  EXPECT_NE(fcntl(sock, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(sock, F_GETFD) & FD_CLOEXEC, 0);
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ASSERT_EQ(getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length), 0);
  EXPECT_EQ(ntohs(peer.sin_port), open_port);
  close(sock);

  // Refused everywhere: -1 with the refusal.
  EXPECT_EQ(ConnectTcp({Loopback(refusing_port)}, {}, failure), -1);
  EXPECT_EQ(failure, ECONNREFUSED);
  close(listener);
  close(refusing);
}

// An address that never answers: its own time limit moves on to the next one, while a stop
// request ends the whole attempt there.
TEST(Net, ConnectTcpGivesUpOnAStuckAddressByTimeLimitOrStop) {
  StuckListener stuck;
  uint16_t open_port = 0;
  const int listener = BindLoopback(4, open_port);
  ASSERT_GE(listener, 0);
  const std::vector<TcpAddress> both = {Loopback(stuck.port), Loopback(open_port)};

  ConnectLimits per_address;
  per_address.per_address_ms = 300;
  int failure = 0;
  const int sock = ConnectTcp(both, per_address, failure);
  EXPECT_GE(sock, 0);
  if (sock >= 0) close(sock);

  const auto start = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  // Granted from the second look on, so that a first look that a loaded machine delays
  // past the 200 ms still leaves the stop to a look between short waits.
  int asked = 0;
  ConnectLimits stopped;
  stopped.per_address_ms = 10000;
  stopped.stop_requested = [&] { return ++asked >= 2 && elapsed_ms() >= 200; };
  EXPECT_EQ(ConnectTcp(both, stopped, failure), -1);
  EXPECT_EQ(failure, ECANCELED);
  EXPECT_GE(elapsed_ms(), 200);
  EXPECT_LT(elapsed_ms(), 5000);
  EXPECT_GE(asked, 2);  // looked at between short waits, not once at the end
  close(listener);
}

}  // namespace
}  // namespace kuv
