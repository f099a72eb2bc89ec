// Address lookup and outgoing TCP connections, bounded in time and stoppable.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kuv {

// One address the resolver gave for a stream socket.
struct TcpAddress {
  int family = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Looks `host` up for TCP on `port`, any address family, in the resolver's order; `passive`
// asks for addresses to listen on. False with the reason in `error`: the resolver's own
// text, or "no address found".
bool ResolveTcp(const std::string& host, uint16_t port, bool passive,
                std::vector<TcpAddress>& addresses, std::string& error);

// How long a connect may take, and what ends it early.
struct ConnectLimits {
  int64_t per_address_ms = 0;  // for each address on its own; 0: none
  int64_t deadline_ms = 0;     // a SteadyMilliseconds() reading, for all addresses; 0: none
  // Asked at least every 100 ms while a connect is under way; true ends it. Unset: never.
  std::function<bool()> stop_requested;
};

// Tries the addresses in order until one accepts the connection. Returns the connected
// socket, non-blocking and close-on-exec, or -1 with the errno of the last attempt in
// `failure`: ETIMEDOUT when time ran out, ECANCELED when stop_requested turned true (no
// further address is tried then).
int ConnectTcp(const std::vector<TcpAddress>& addresses, const ConnectLimits& limits, int& failure);

}  // namespace kuv
