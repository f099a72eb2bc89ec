#include "status/status_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/net.h"
#include "base/sha256.h"
#include "mining/pause.h"
#include "mining/shared_state.h"
#include "status/dashboard.h"

namespace kuv {
namespace {

// Limits that keep a hostile or broken client from costing more than a little memory and
// one short-lived socket each; mining never waits on the server.
constexpr unsigned kMaxConnections = 16;
constexpr unsigned kIdleTimeoutSeconds = 5;
constexpr size_t kConnectionMemory = 8 * 1024;     // the request head must fit in this
constexpr int64_t kRequestDeadlineMs = 10000;      // a whole connection, however slow
constexpr unsigned kMaxConnectionsPerAddress = 4;  // one client cannot take every slot
constexpr auto kSampleInterval = std::chrono::seconds(1);
// While the port stays taken, one warning a minute at most, however often it is tried.
constexpr int64_t kRetryWarningIntervalMs = 60000;

// What LogTarget learns of a request target, carried to Answer in the request's state
// pointer: odd, so never the server pointer that marks a request already answered.
constexpr uintptr_t kTargetSeen = 1;
constexpr uintptr_t kTargetHasControls = 2;
constexpr int kTargetLengthShift = 2;

// The addresses `host` stands for on `port`, to listen on; none when it does not resolve.
std::vector<TcpAddress> Resolve(const std::string& host, uint16_t port) {
  std::vector<TcpAddress> addresses;
  std::string ignored;
  ResolveTcp(host, port, true, addresses, ignored);
  return addresses;
}

bool IsLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Errors that say the address is wrong for this machine or this user, which trying again
// will not mend; any other (a port in use, descriptors or memory short) may pass.
bool PlainlyWrong(int error_number) {
  return error_number == EADDRNOTAVAIL || error_number == EACCES || error_number == EPERM ||
         error_number == EAFNOSUPPORT;
}

MHD_Result Send(MHD_Connection* connection, unsigned status, const std::string& body,
                const char* content_type, const char* allow = "GET, HEAD") {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (content_type != nullptr) MHD_add_response_header(response, "Content-Type", content_type);
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  // One request per connection: every socket is short-lived, which the deadline relies on.
  MHD_add_response_header(response, "Connection", "close");
  if (status == MHD_HTTP_UNAUTHORIZED)
    MHD_add_response_header(response, "WWW-Authenticate", "Bearer");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, "Allow", allow);
  if (content_type != nullptr && std::strncmp(content_type, "text/html", 9) == 0) {
    // The page carries its own script and style and talks only to this server.
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'none'; script-src 'unsafe-inline'; style-src "
                            "'unsafe-inline'; connect-src 'self'; img-src data:");
  }
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

}  // namespace

struct StatusServerCallbacks {
  static MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char* version, const char*,
                           size_t* upload_size, void** request_state) {
    auto* server = static_cast<StatusServer*>(cls);
    // Anything a client sends after the head is discarded: nothing here takes a body.
    if (*request_state == server) {
      *upload_size = 0;
      return MHD_YES;
    }
    const uintptr_t target = reinterpret_cast<uintptr_t>(*request_state);
    *request_state = server;

    // The library hands the target over as a C string. Its version text follows the target
    // in the same request line, so a target that reads shorter than the room up to the
    // version held a NUL (LogTarget saw it before the query was split off).
    const size_t target_length = target >> kTargetLengthShift;
    const bool cut_short = version > url && size_t(version - url) <= kConnectionMemory &&
                           target_length + 1 < size_t(version - url);
    if ((target & kTargetSeen) != 0 && ((target & kTargetHasControls) != 0 || cut_short))
      return Send(connection, MHD_HTTP_BAD_REQUEST, "bad request\n", "text/plain; charset=utf-8");

    if (!server->settings_.token.empty()) {
      const char* authorization =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
      if (!BearerTokenMatches(authorization, server->settings_.token))
        return Send(connection, MHD_HTTP_UNAUTHORIZED, "", nullptr);
    }
    // Without a token the server listens on loopback only, where a rebound name is the one
    // way in for a web page: its requests name the page's host.
    if (server->settings_.token.empty() && !HostHeaderIsLocal(MHD_lookup_connection_value(
                                               connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)))
      return Send(connection, MHD_HTTP_MISDIRECTED_REQUEST,
                  "this server answers only to localhost\n", "text/plain; charset=utf-8");
    const std::string path = url;
    if (path == "/api/pause" || path == "/api/resume")
      return ChangePause(server, connection, method, path == "/api/pause");
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
      return Send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n",
                  "text/plain; charset=utf-8");

    if (path == "/api/status")
      return Send(connection, MHD_HTTP_OK, StatusJson(server->Snapshot()), "application/json");
    if (path == "/api/history")
      return Send(connection, MHD_HTTP_OK, HistoryJson(server->sampler_.History()),
                  "application/json");
    if (path == "/metrics")
      return Send(connection, MHD_HTTP_OK, MetricsText(server->Snapshot()),
                  "text/plain; version=0.0.4; charset=utf-8");
    if (path == "/")
      return Send(connection, MHD_HTTP_OK, kDashboardHtml, "text/html; charset=utf-8");
    return Send(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8");
  }

  // POST /api/pause and /api/resume: the only requests that change anything, so they exist
  // only behind a token. Without one, any program on this machine, and any web page that
  // gets a browser here to post a form, could stop the mining; with one, the request has
  // passed the token check before it gets here, and a page cannot send the header.
  static MHD_Result ChangePause(StatusServer* server, MHD_Connection* connection,
                                const char* method, bool pause) {
    if (server->settings_.token.empty())
      return Send(connection, MHD_HTTP_FORBIDDEN,
                  "pausing and resuming over HTTP need an access token: start the miner with "
                  "KUV_MINER_API_TOKEN (or --api-token) set\n",
                  "text/plain; charset=utf-8");
    if (std::strcmp(method, "POST") != 0)
      return Send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "use POST\n",
                  "text/plain; charset=utf-8", "POST");
    SetPausedByHand(server->shared_.pause, pause, PauseChannel::kApi);
    return Send(connection, MHD_HTTP_OK, PauseJson(server->shared_.pause.load()) + "\n",
                "application/json");
  }

  // Called with the request target as sent, before the library splits off a query string
  // or touches it; what it returns is the request's state when Answer first sees it.
  static void* LogTarget(void*, const char* target, MHD_Connection*) {
    const size_t length = std::strlen(target);
    uintptr_t state = kTargetSeen | (uintptr_t(length) << kTargetLengthShift);
    if (TargetHasControlBytes(target, length)) state |= kTargetHasControls;
    return reinterpret_cast<void*>(state);
  }

  // Paths are matched exactly as sent: none of ours needs percent-decoding, and decoding
  // would let "%00" cut a path short or "%2e%2e" stand for "..".
  static size_t KeepPathAsSent(void*, MHD_Connection*, char* path) { return std::strlen(path); }

  static void Notify(void* cls, MHD_Connection* connection, void**,
                     MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<StatusServer*>(cls);
    std::lock_guard<std::mutex> guard(server->connections_mutex_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr)
        server->open_[connection] = {info->connect_fd, SteadyMilliseconds(), false};
    } else {
      // Called before the library closes the socket, so a cut never hits a reused number.
      server->open_.erase(connection);
    }
  }
};

std::string StatusServerUrl(const StatusServerSettings& settings) {
  const bool v6 = settings.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + settings.host + "]" : settings.host) + ":" +
         std::to_string(settings.port) + "/" + (settings.token.empty() ? "" : " (token required)");
}

bool ReachableFromOtherMachines(const std::string& host) {
  for (const TcpAddress& address : Resolve(host, 0))
    if (!IsLoopback(address.address)) return true;
  return false;
}

bool BearerTokenMatches(const char* authorization, const std::string& token) {
  if (authorization == nullptr) return false;
  const std::string expected = "Bearer " + token;
  uint8_t want[32];
  uint8_t got[32];
  Sha256Digest(reinterpret_cast<const uint8_t*>(expected.data()), expected.size(), want);
  Sha256Digest(reinterpret_cast<const uint8_t*>(authorization), std::strlen(authorization), got);
  uint8_t difference = 0;
  for (int i = 0; i < 32; ++i) difference |= uint8_t(want[i] ^ got[i]);
  return difference == 0;
}

bool HostHeaderIsLocal(const char* host) {
  if (host == nullptr) return true;
  std::string name = host;
  // A port, when given, is digits only.
  const size_t colon = name.rfind(':');
  const size_t bracket = name.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string port = name.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return false;
    name.resize(colon);
  }
  if (strcasecmp(name.c_str(), "localhost") == 0) return true;
  if (name == "[::1]") return true;
  in_addr v4{};
  return inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool TargetHasControlBytes(const char* target, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const auto byte = uint8_t(target[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

StatusServer::StatusServer(SharedState& shared, StatusRecord& record, StatusIdentity identity)
    : shared_(shared),
      record_(record),
      identity_(std::move(identity)),
      sampler_(identity_.threads) {}

StatusServer::~StatusServer() { Stop(); }

StartOutcome StatusServer::Start(const StatusServerSettings& settings, std::string& error) {
  settings_ = settings;
  const std::string where = settings.host + ":" + std::to_string(settings.port);
  const std::vector<TcpAddress> resolved = Resolve(settings.host, settings.port);
  if (resolved.empty()) {
    error = "the status server cannot listen on " + where + ": the address does not resolve";
    return StartOutcome::kFailed;
  }
  address_ = resolved.front();
  std::string reason;
  int error_number = 0;
  const bool serving = Listen(reason, error_number);
  if (!serving) {
    error = "the status server cannot listen on " + where + ": " + reason;
    if (PlainlyWrong(error_number)) return StartOutcome::kFailed;
  }
  asked_ms_ = SteadyMilliseconds();
  next_try_ms_ = serving ? -1 : asked_ms_ + settings.retry_ms;
  last_warning_ms_ = asked_ms_;
  {
    std::lock_guard<std::mutex> guard(listen_mutex_);
    listen_ = ListenRecord{serving ? 0u : 1u, 0, serving ? "" : reason};
  }
  {
    std::lock_guard<std::mutex> guard(stop_mutex_);
    stopping_ = false;
  }
  sampler_thread_ = std::thread(&StatusServer::SampleLoop, this);
  return serving ? StartOutcome::kServing : StartOutcome::kRetrying;
}

bool StatusServer::Listen(std::string& reason, int& error_number) {
  // The socket is bound here rather than by the library so that the reason for a failure
  // (a port in use, an address this machine does not have) reaches the user.
  const sockaddr_storage& address = address_.address;
  listen_fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) {
    error_number = errno;
    reason = std::strerror(error_number);
    return false;
  }
  const int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.ss_family == AF_INET6)
    setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), address_.length) != 0 ||
      listen(listen_fd_, 64) != 0) {
    error_number = errno;
    reason = std::strerror(error_number);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &StatusServerCallbacks::Answer, this, MHD_OPTION_LISTEN_SOCKET,
      listen_fd_, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_UNESCAPE_CALLBACK,
      &StatusServerCallbacks::KeepPathAsSent, nullptr, MHD_OPTION_URI_LOG_CALLBACK,
      &StatusServerCallbacks::LogTarget, nullptr, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      kMaxConnectionsPerAddress, MHD_OPTION_NOTIFY_CONNECTION, &StatusServerCallbacks::Notify, this,
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error_number = 0;
    reason = "the HTTP library could not start";
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  return true;
}

void StatusServer::ListenAgain(int64_t now_ms) {
  std::string reason;
  int error_number = 0;
  const bool serving = Listen(reason, error_number);
  ListenRecord record;
  {
    std::lock_guard<std::mutex> guard(listen_mutex_);
    if (serving) {
      listen_.unavailable_seconds = double(now_ms - asked_ms_) / 1000.0;
    } else {
      ++listen_.failed_tries;
      listen_.last_error = reason;
    }
    record = listen_;
  }
  const std::string tries =
      std::to_string(record.failed_tries) + " failed tr" + (record.failed_tries == 1 ? "y" : "ies");
  if (serving) {
    next_try_ms_ = -1;
    LogLine(Colour(kCyan), "miner",
            "api      " + StatusServerUrl(settings_) + " listening now, after " + tries + " in " +
                std::to_string(int64_t(record.unavailable_seconds)) + " s");
    return;
  }
  next_try_ms_ = now_ms + settings_.retry_ms;
  if (now_ms - last_warning_ms_ < kRetryWarningIntervalMs) return;
  last_warning_ms_ = now_ms;
  LogLine(Colour(kYellow), "warn",
          "the status server still cannot listen on " + settings_.host + ":" +
              std::to_string(settings_.port) + ": " + reason + " (" + tries +
              "); trying again every " + std::to_string(settings_.retry_ms / 1000) + " s");
}

void StatusServer::Stop() {
  {
    std::lock_guard<std::mutex> guard(stop_mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  if (sampler_thread_.joinable()) sampler_thread_.join();
  next_try_ms_ = -1;
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);  // the library leaves a socket it was given open
    listen_fd_ = -1;
  }
}

void StatusServer::SampleLoop() {
  std::vector<uint64_t> counters;
  std::unique_lock<std::mutex> lock(stop_mutex_);
  while (!stopping_) {
    shared_.ReadHashCounters(counters);
    const int64_t now_ms = SteadyMilliseconds();
    sampler_.Add(now_ms, int64_t(std::time(nullptr)), counters);
    CutOverdueConnections(now_ms);
    if (next_try_ms_ >= 0 && now_ms >= next_try_ms_) ListenAgain(now_ms);
    stop_signal_.wait_for(lock, kSampleInterval, [this] { return stopping_; });
  }
}

void StatusServer::CutOverdueConnections(int64_t now_ms) {
  std::lock_guard<std::mutex> guard(connections_mutex_);
  for (auto& [connection, open] : open_) {
    if (open.cut || now_ms - open.opened_ms < kRequestDeadlineMs) continue;
    // The library sees the end of the stream and closes the connection on its own thread.
    shutdown(open.fd, SHUT_RDWR);
    open.cut = true;
  }
}

StatusSnapshot StatusServer::Snapshot() const {
  StatusSnapshot s;
  s.version = identity_.version;
  s.solo = identity_.solo;
  s.uptime_seconds = double(SteadyMilliseconds() - identity_.start_ms) / 1000.0;
  s.threads = identity_.threads;
  s.randomx = identity_.randomx;
  if (identity_.huge_pages) s.huge_pages = identity_.huge_pages();
  s.rates = sampler_.Snapshot();
  // Solo mode counts blocks in accepted and rejected; the pool mode counts shares there.
  if (identity_.solo) {
    s.blocks_accepted = shared_.accepted.load();
    s.blocks_refused = shared_.rejected.load();
    s.blocks_superseded = shared_.superseded.load();
  } else {
    s.shares_accepted = shared_.accepted.load();
    s.shares_rejected = shared_.rejected.load();
    s.shares_dropped = shared_.dropped.load();
    s.shares_unanswered = shared_.unanswered.load();
  }
  s.blocks_found = shared_.blocks.load();
  s.blocks_lost = shared_.lost.load();
  s.share_difficulty = shared_.difficulty.load();
  s.pause = shared_.pause.load();
  {
    std::lock_guard<std::mutex> guard(shared_.job_mutex);
    s.job_id = shared_.job.job_id;
    s.job_height = shared_.job.height;
  }
  s.pool = record_.Pool();
  s.node = record_.Node();
  {
    std::lock_guard<std::mutex> guard(listen_mutex_);
    s.listen = listen_;
  }
  return s;
}

}  // namespace kuv
