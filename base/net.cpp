/*
 * Resolves a host into a list of stream addresses and connects to the first one that accepts.
 * ResolveTcp copies the resolver's list into plain values; ConnectTcp walks them in order and
 * leaves each pending connect to FinishConnect, which waits in short slices to keep watching the
 * stop request and the deadline.
 */
#include "base/net.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/clock.h"

namespace kuv {

namespace {

// How long a connect waits on the socket before it looks at the stop request again.
constexpr int64_t kStopCheckMs = 100;

// Waits for the non-blocking connect on `sock` to finish. 0 when connected, else the errno.
int FinishConnect(int sock, int64_t deadline_ms, const std::function<bool()>& stop_requested) {
  // An expired slice or an interrupted poll goes round again. With 250 ms left and no events, the
  // waits are about 100, 100 and 50 ms, then ETIMEDOUT.
  for (;;) {
    if (stop_requested && stop_requested()) return ECANCELED;
    int64_t slice = kStopCheckMs;
    if (deadline_ms != 0) {
      const int64_t left = deadline_ms - SteadyMilliseconds();
      if (left <= 0) return ETIMEDOUT;
      slice = std::min(slice, left);
    }
    pollfd waiting{sock, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, int(slice));
    if (ready < 0 && errno != EINTR) return errno;
    if (ready > 0) {
      int result = 0;
      socklen_t length = sizeof result;
      // A ready socket may also have failed; SO_ERROR holds the outcome, 0 meaning connected.
      if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &result, &length) != 0) return errno;
      return result;
    }
  }
}

}  // namespace

bool ResolveTcp(const std::string& host, uint16_t port, bool passive,
                std::vector<TcpAddress>& addresses, std::string& error) {
  addresses.clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    error = gai_strerror(rc);
    return false;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // A longer address would overrun the storage in the memcpy below.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TcpAddress address;
    address.family = entry->ai_family;
    address.protocol = entry->ai_protocol;
    std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
    address.length = socklen_t(entry->ai_addrlen);
    addresses.push_back(address);
  }
  freeaddrinfo(list);
  if (addresses.empty()) {
    error = "no address found";
    return false;
  }
  return true;
}

int ConnectTcp(const std::vector<TcpAddress>& addresses, const ConnectLimits& limits,
               int& failure) {
  // Stays 0 when the list is empty, although -1 is returned.
  failure = 0;
  for (const TcpAddress& address : addresses) {
    const int sock =
        ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
    if (sock < 0) {
      failure = errno;
      continue;
    }
    int64_t deadline_ms = limits.deadline_ms;
    // This limit starts anew for each address, and the earlier of the two deadlines counts.
    if (limits.per_address_ms > 0) {
      const int64_t own = SteadyMilliseconds() + limits.per_address_ms;
      deadline_ms = deadline_ms == 0 ? own : std::min(deadline_ms, own);
    }
    int result = 0;
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
      // Saved at once, since later calls, close() among them, may change errno.
      result = errno;
      // After EINTR the connection goes on in the background, as after EINPROGRESS.
      if (result == EINPROGRESS || result == EINTR)
        result = FinishConnect(sock, deadline_ms, limits.stop_requested);
    }
    // The caller now owns the socket and must close it.
    if (result == 0) return sock;
    ::close(sock);
    failure = result;
    if (result == ECANCELED) break;
  }
  return -1;
}

}  // namespace kuv
