// The pool connection: TCP and TLS set-up, newline framing and the two watchdogs.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/net.h"
#include "base/numbers.h"
#include "kuv/version.h"
#include "pool/stratum_client.h"

namespace kuv {

namespace {

// Opens the pool connection, moves bytes both ways on it and decides when it is dead. Connect
// resolves, connects and, if asked, completes TLS before UseConnection adopts the socket and the
// subscribe line goes out. The driver then calls Poll repeatedly: it flushes shares, compares the
// clocks, waits in Receive and passes the bytes to ReceiveBytes, which cuts them into lines for
// HandleLine. Failures here end in Close, which sets fd_ to -1, so code that has sent or handled a
// line must look at fd_ again before going on.
constexpr int64_t kNanosPerSecond = 1000000000;
// A poll step later than this after the previous one means the loop itself was held up.
constexpr int64_t kLoopStallNs = 5 * kNanosPerSecond;
constexpr size_t kRecvChunk = 8192;
// The same bound a plain socket gets from its send time-out.
constexpr int kWriteTimeoutMs = 10000;

}  // namespace

int64_t SilenceLimitFromText(const char* text) { return PositiveIntegerOr(text, 600); }

int64_t SuspendGraceFromText(const char* text) { return LeadingIntegerOr(text, 60); }

PollClockCheck CheckPollClocks(int64_t last_poll_steady, int64_t last_poll_wall, int64_t now_steady,
                               int64_t now_wall, int64_t last_activity, int64_t grace_seconds) {
  PollClockCheck check;
  int64_t steady_elapsed = now_steady - last_poll_steady;
  // Each difference is cut to whole seconds first, so the gap may be off by just under a second.
  // With 3610 s passed on the wall clock and 10 s on the steady one it is 3600, well above a grace
  // of 60.
  check.gap_seconds =
      (now_wall - last_poll_wall) / kNanosPerSecond - steady_elapsed / kNanosPerSecond;
  if (check.gap_seconds > grace_seconds) {
    check.suspended = true;
    return check;
  }
  // While the loop was held up nobody read the socket, so that time must not count as the pool's
  // silence: after a 20 s step, last_activity moves 20 s later.
  if (last_activity != 0 && steady_elapsed > kLoopStallNs) check.activity_shift_ns = steady_elapsed;
  return check;
}

int64_t SilenceBeyondLimit(int64_t last_activity, int64_t now_steady, int64_t limit_seconds) {
  if (last_activity == 0) return -1;
  // The division drops the fraction: 600.9 s gives 600, which does not exceed a limit of 600,
  // while 601 s does.
  int64_t silence = (now_steady - last_activity) / kNanosPerSecond;
  return silence > limit_seconds ? silence : -1;
}

void TakeLines(std::string& buffer, const std::function<bool(const std::string&)>& on_line) {
  size_t offset = 0;
  while (true) {
    size_t lf = buffer.find('\n', offset);
    if (lf == std::string::npos) break;
    size_t end = lf;
    while (end > offset && (buffer[end - 1] == ' ' || buffer[end - 1] == '\r')) --end;
    std::string line = buffer.substr(offset, end - offset);
    offset = lf + 1;
    // The offset has already moved past this line, so a line that makes the callback stop is
    // erased too. From "A\r\n\nB\nC" the callback gets "A" and "B", the empty line is skipped and
    // "C" stays.
    if (!line.empty() && !on_line(line)) break;
  }
  buffer.erase(0, offset);
}

StratumClient::StratumClient(StratumSettings settings) : settings_(std::move(settings)) {
  // Non-blocking, so that ClearWakeup returns at once when no share has signalled. If this fails,
  // shares still go out, but only after the receive wait has ended by itself.
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

StratumClient::~StratumClient() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void StratumClient::ClearWakeup() {
  if (wake_fd_ < 0) return;
  uint64_t count = 0;
  // One read takes the whole counter back to zero, however many shares were queued. With nothing
  // to clear it fails at once, which is fine.
  [[maybe_unused]] const ssize_t taken = ::read(wake_fd_, &count, sizeof count);
}

void StratumClient::ReportInfo(const std::string& text) {
  if (callbacks_.on_info) callbacks_.on_info(text);
}

void StratumClient::ReportError(const std::string& text) {
  if (callbacks_.on_error) callbacks_.on_error(text);
}

void StratumClient::Close() {
  // The TLS session is ended first because it still needs the open socket. A second Close finds
  // neither and changes nothing more.
  if (tls_session_) {
    tls_session_->Close();
    tls_session_.reset();
  }
  if (fd_ != -1) {
    ::close(fd_);
    session_.pool_closed = false;  // the pool's own ends say so after this
  }
  fd_ = -1;
  session_.authorized = false;
  unanswered_ += session_.pending_submits.size();
  session_.pending_submits.clear();
}

void StratumClient::ForgetStaleSubmits(int64_t now_steady) {
  const int64_t sent_before = now_steady - kAnswerWaitSeconds * kNanosPerSecond;
  auto& pending = session_.pending_submits;
  // Ids grow with each send, so the map's first entry is the oldest and the loop can stop at the
  // first one young enough. At 1000 s the bound is 700 s: a submit sent at 699 s is given up, one
  // sent at 700 s stays.
  while (!pending.empty() && pending.begin()->second < sent_before) {
    pending.erase(pending.begin());
    ++unanswered_;
  }
}

bool StratumClient::Connect(std::string& error) {
  Close();

  std::vector<TcpAddress> addresses;
  std::string reason;
  if (!ResolveTcp(settings_.host, settings_.port, false, addresses, reason)) {
    error = "cannot resolve " + settings_.host + ": " + reason;
    return false;
  }
  ConnectLimits limits;
  limits.per_address_ms = settings_.connect_timeout_ms;
  limits.stop_requested = callbacks_.stop_requested;
  const auto cannot_connect = [&](int failure) {
    error = "cannot connect to " + settings_.host + ":" + std::to_string(settings_.port) + ": " +
            (failure == ECANCELED ? std::string("cancelled") : std::strerror(failure));
    return false;
  };
  int failure = 0;
  const int sock = ConnectTcp(addresses, limits, failure);
  if (sock < 0) return cannot_connect(failure);
  // The connection is used blocking: the send time-out bounds a plain one, and the TLS
  // session bounds its own waits.
  const int flags = fcntl(sock, F_GETFL);
  if (flags == -1 || fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    // Saved before close(), which may overwrite errno.
    failure = errno;
    ::close(sock);
    return cannot_connect(failure);
  }
  int one = 1;
  // Stratum lines are short; without this the kernel may hold one back to merge it with later
  // data, and a share would arrive late.
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  timeval send_timeout{10, 0};
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

  std::unique_ptr<TlsSession> session;
  if (settings_.tls.enabled) {
    session = std::make_unique<TlsSession>();
    // The client does not own the socket until UseConnection, so a failed handshake has to close
    // it here.
    if (!session->Handshake(sock, settings_.host, settings_.port, settings_.tls, error,
                            callbacks_.stop_requested)) {
      ::close(sock);
      return false;
    }
  }
  // Must come before tls_session_ is set: UseConnection calls Close, which would end the new
  // session.
  UseConnection(sock);
  tls_session_ = std::move(session);
  SendLine(std::string("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"kuv-miner/") +
           kVersion + "\"]}");
  return true;
}

void StratumClient::UseConnection(int fd) {
  Close();
  fd_ = fd;
  session_.last_activity = settings_.steady_clock_ns();
  session_.connected_at = session_.last_activity;
  recv_buffer_.clear();
}

void StratumClient::SendLine(const std::string& line) {
  if (fd_ == -1) return;
  std::string framed = line + "\n";
  if (tls_session_) {
    std::string failure;
    if (!tls_session_->Write(framed.data(), framed.size(), kWriteTimeoutMs, failure)) {
      ReportError("write failed: " + failure);
      Close();
    }
    return;
  }
  size_t sent = 0;
  while (sent < framed.size()) {
    // send() may take only part of the line, hence the loop. MSG_NOSIGNAL turns a broken
    // connection into an error instead of a SIGPIPE that would end the process. A send that times
    // out also closes, since a line cut short would spoil the framing of the next.
    ssize_t n = ::send(fd_, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) {
      ReportError(std::string("write failed: ") + std::strerror(errno));
      Close();
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

void StratumClient::Poll() {
  FlushSubmits();
  if (fd_ == -1) return;

  int64_t now_steady = settings_.steady_clock_ns();
  int64_t now_wall = settings_.wall_clock_ns();
  ForgetStaleSubmits(now_steady);
  if (session_.last_poll_steady != 0) {
    PollClockCheck check =
        CheckPollClocks(session_.last_poll_steady, session_.last_poll_wall, now_steady, now_wall,
                        session_.last_activity, settings_.suspend_grace_seconds);
    if (check.suspended) {
      ReportError("this machine was suspended for about " + std::to_string(check.gap_seconds) +
                  "s -- the pool stopped hearing from us long ago; reconnecting");
      Close();
      session_.last_poll_steady = now_steady;
      session_.last_poll_wall = now_wall;
      return;
    }
    session_.last_activity += check.activity_shift_ns;
    session_.connected_at += check.activity_shift_ns;
  }
  session_.last_poll_steady = now_steady;
  session_.last_poll_wall = now_wall;
  if (!session_.authorized && session_.connected_at != 0 &&
      now_steady - session_.connected_at > kAuthorizeWaitSeconds * kNanosPerSecond) {
    ReportError("the pool has not authorized us " + std::to_string(kAuthorizeWaitSeconds) +
                " s after the connection was made; reconnecting");
    Close();
    return;
  }

  char chunk[kRecvChunk];
  std::string failure;
  ssize_t n = Receive(chunk, sizeof chunk, failure);
  if (n == 0) {
    ReportError("the pool closed the connection");
    Close();
    session_.pool_closed = true;
    return;
  }
  if (n == kQuietRead) {
    int64_t silence = SilenceBeyondLimit(session_.last_activity, settings_.steady_clock_ns(),
                                         settings_.silence_limit_seconds);
    if (silence >= 0) {
      ReportError("no job or reply from the pool for " + std::to_string(silence) +
                  "s -- the connection is carrying nothing; reconnecting");
      Close();
    }
    return;
  }
  if (n < 0) {
    ReportError("read failed: " + failure);
    Close();
    return;
  }
  ReceiveBytes(chunk, static_cast<size_t>(n));
}

ssize_t StratumClient::Receive(char* buffer, size_t size, std::string& failure) {
  if (tls_session_) {
    size_t received = 0;
    switch (tls_session_->Read(buffer, size, settings_.read_wait_ms, wake_fd_, received, failure)) {
      case TlsRead::kData:
        return static_cast<ssize_t>(received);
      case TlsRead::kNothing:
        return kQuietRead;
      case TlsRead::kClosed:
        return 0;
      case TlsRead::kFailed:
        return kFailedRead;
    }
  }
  pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  // A negative time-out would make poll() wait without limit, so it is raised to 0.
  const int ready = ::poll(waits, wake_fd_ >= 0 ? 2 : 1, std::max(settings_.read_wait_ms, 0));
  if (ready < 0 && errno != EINTR) {
    failure = std::strerror(errno);
    return kFailedRead;
  }
  if (ready <= 0 || waits[0].revents == 0) return kQuietRead;  // time-out or a queued share
  // Hang-ups and errors come this way too, and recv() then tells which it was. The socket is a
  // blocking one, so MSG_DONTWAIT keeps a false readiness from stalling the driver.
  ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
  if (n >= 0) return n;
  int recv_errno = errno;
  if (recv_errno == EAGAIN || recv_errno == EINTR) return kQuietRead;
  failure = std::strerror(recv_errno);
  return kFailedRead;
}

void StratumClient::ReceiveBytes(const char* data, size_t size) {
  session_.last_activity = settings_.steady_clock_ns();
  recv_buffer_.append(data, size);
  // Complete lines were taken out after earlier reads, so what piles up is one unfinished line. A
  // tail of 1048000 bytes plus a chunk of 8192 makes 1056192, over the limit of 1048576.
  if (recv_buffer_.size() > kMaxBufferedBytes) {
    ReportError("the pool sent an oversized line; disconnecting");
    Close();
    return;
  }
  TakeLines(recv_buffer_, [this](const std::string& line) {
    HandleLine(line);
    // Lines behind one that closed the connection are not handled.
    return fd_ != -1;
  });
}

}  // namespace kuv
