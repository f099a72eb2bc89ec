// One TCP connection to a Stratum pool, plain or under TLS, and the protocol carried on it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/hex.h"
#include "base/json.h"
#include "mining/stratum_job.h"
#include "pool/tls_session.h"

namespace kuv {

// One share found by a worker and not yet sent to the pool.
struct QueuedSubmit {
  PeerText job_id;
  std::string extranonce2_hex;
  std::string ntime_hex;  // "%08x"
  std::string nonce_hex;  // "%08x"
  int64_t queued_ns = 0;  // steady clock when the worker handed it over
};

// The watchdog settings (StratumSettings) from the text of an environment value, nullptr
// when unset, for whoever reads the environment; the leading integer is read as strtol does.
// Silence limit: unset or below 1 (no digits included) -> 600.
int64_t SilenceLimitFromText(const char* text);
// Suspend grace: unset or no digits -> 60; 0 and negatives as read.
int64_t SuspendGraceFromText(const char* text);

// What the clocks say at the start of a poll step, compared with the previous step.
struct PollClockCheck {
  bool suspended = false;         // the wall clock ran ahead by more than the grace
  int64_t gap_seconds = 0;        // wall seconds minus monotonic seconds since the last step
  int64_t activity_shift_ns = 0;  // how far to move last_activity later (0 = leave it)
};
// Only meaningful when last_poll_steady is not 0.
PollClockCheck CheckPollClocks(int64_t last_poll_steady, int64_t last_poll_wall, int64_t now_steady,
                               int64_t now_wall, int64_t last_activity, int64_t grace_seconds);

// Whole seconds since last_activity when they exceed limit_seconds (strictly), else -1.
// last_activity 0 (never) is never silent.
int64_t SilenceBeyondLimit(int64_t last_activity, int64_t now_steady, int64_t limit_seconds);

// Takes complete LF-ended lines from the front of `buffer`, trims trailing spaces and CRs,
// and hands each non-empty one to `on_line`; stops early when `on_line` returns false.
// Consumed lines are erased; an unfinished tail stays in the buffer.
void TakeLines(std::string& buffer, const std::function<bool(const std::string&)>& on_line);

// What a client is built with: the pool, the login, and the limits of its waits.
struct StratumSettings {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  TlsSettings tls;
  int64_t connect_timeout_ms = 10000;  // per address, for the TCP connect alone
  // How long one receive step waits for the pool when no share is queued meanwhile.
  int read_wait_ms = 1000;
  // The watchdogs: a wall clock ahead of the monotonic one by more than the grace means the
  // machine was suspended; a pool silent for more than the limit is carrying nothing.
  int64_t suspend_grace_seconds = 60;
  int64_t silence_limit_seconds = 600;
  // The clocks the watchdogs read; replaceable so tests can move time without sleeping.
  std::function<int64_t()> steady_clock_ns = SteadyNanoseconds;
  std::function<int64_t()> wall_clock_ns = WallNanoseconds;
};

// Where a client reports to; each is called on the thread that polls it, and may be unset.
// Every text handed over is ready for the console: what the pool wrote into it is escaped.
struct StratumCallbacks {
  std::function<void(const StratumJob&)> on_job;
  std::function<void(double)> on_difficulty;
  std::function<void(bool accepted, const std::string& reason)> on_share_result;
  std::function<void(const std::string&)> on_info;
  std::function<void(const std::string&)> on_error;
  // The pool authorized this connection (reported before the info line that says so).
  std::function<void()> on_authorized;
  // Asked between short waits while connecting and in the TLS handshake: true ends the
  // attempt within a fraction of a second (Ctrl-C, a cancelled probe). Unset: never.
  std::function<bool()> stop_requested;
  // Called after a share's last byte went to the socket, with the steady-clock time of
  // that; set only when shares are traced for measurement.
  std::function<void(const QueuedSubmit&, int64_t sent_ns)> on_share_sent;
};

// What a client knows of its pool session, as a copy: for status and for tests.
struct StratumSession {
  bool authorized = false;
  int authorize_refusals = 0;
  // The last connection was ended by the pool: it closed it, or asked us to reconnect.
  bool pool_closed = false;
  int64_t last_activity = 0;     // steady ns; 0 = never
  // When the connection was made (steady ns; 0 = never), moved on by the time the poll loop
  // was held up, as last_activity is: the authorization has kAuthorizeWaitSeconds from here.
  int64_t connected_at = 0;
  int64_t last_poll_steady = 0;  // steady ns; 0 = never
  int64_t last_poll_wall = 0;    // wall ns
  Bytes extranonce1;
  int extranonce2_size = 4;
  Bytes last_seed;
  // Submit ids grow by one with each send and never wrap: a JSON number holds them exactly
  // up to 2^53, which no miner reaches.
  int64_t next_id = 100;
  // Submits sent and not yet answered: id -> steady ns when sent. The first entry is the
  // oldest.
  std::map<int64_t, int64_t> pending_submits;
};

class StratumClient {
 public:
  static constexpr size_t kMaxBufferedBytes = 1048576;
  // Shares held for one connection at most. They wait only until the next poll step, or
  // until the pool authorizes us; a pool that sends jobs and never authorizes must not
  // make them pile up without end.
  static constexpr size_t kMaxQueuedSubmits = 4096;
  // Submits waiting for the pool's answer at most, and how long one waits: a pool that never
  // answers must not make them pile up. One forgotten beyond either is counted unanswered.
  static constexpr size_t kMaxPendingSubmits = 4096;
  static constexpr int64_t kAnswerWaitSeconds = 300;
  // A connection the pool has not authorized this long after it was made is given up,
  // whatever else arrives on it: a pool that swallowed the subscribe or the authorize, or
  // never meant to answer, would otherwise hold the miner without work until the silence
  // limit (10 minutes by default), or for ever while it sends anything at all.
  static constexpr int64_t kAuthorizeWaitSeconds = 30;

  explicit StratumClient(StratumSettings settings);
  ~StratumClient();
  StratumClient(const StratumClient&) = delete;
  StratumClient& operator=(const StratumClient&) = delete;

  const StratumSettings& settings() const { return settings_; }
  // Replaces every callback at once; not while another thread polls.
  void SetCallbacks(StratumCallbacks callbacks) { callbacks_ = std::move(callbacks); }
  const StratumCallbacks& callbacks() const { return callbacks_; }
  // The receive wait of the next poll steps (see StratumSettings::read_wait_ms).
  void SetReadWait(int milliseconds) { settings_.read_wait_ms = milliseconds; }

  // Blocking: closes any open connection, connects, completes the TLS handshake when `tls`
  // asks for it, and sends mining.subscribe. False with "cannot resolve ...", "cannot
  // connect to ..." or the TLS session's message in `error`; nothing is sent before the
  // pool's certificate has been accepted. Returns soon after `stop_requested` turns true.
  bool Connect(std::string& error);
  // Makes `fd`, a connected blocking socket, the connection (closing any open one), as
  // Connect does once its connection stands, but sends nothing; the client owns it now.
  void UseConnection(int fd);
  bool IsConnected() const { return fd_ != -1; }
  bool IsAuthorized() const { return session_.authorized; }
  // How often a pool refused to authorize us, over every connection of this client.
  int AuthorizeRefusals() const { return session_.authorize_refusals; }
  // Whether the pool, rather than this client, ended the last connection.
  bool PoolClosed() const { return session_.pool_closed; }
  StratumSession Session() const { return session_; }
  // The bytes received after the last complete line.
  const std::string& UnfinishedLine() const { return recv_buffer_; }

  // One receive step: flushes queued shares, runs the watchdogs, waits up to read_wait_ms
  // for data and handles every complete line. A share queued meanwhile ends the wait at
  // once, so that the next step sends it.
  void Poll();
  // Ends the TLS session and closes the socket (if open) and clears the authorization. The
  // submits still waiting for an answer will never get one: they are counted unanswered.
  void Close();
  // Sends one JSON text plus LF; does nothing when not connected; closes on failure.
  void SendLine(const std::string& line);

  // The receive path after recv(): counts as activity, buffers, enforces the 1 MiB limit
  // and handles complete lines until the connection closes.
  void ReceiveBytes(const char* data, size_t size);
  // One complete, trimmed, non-empty line from the pool.
  void HandleLine(const std::string& line);

  // Worker threads: queue one share and wake the waiting Poll. Never blocks on the network.
  // Beyond kMaxQueuedSubmits the share is turned away and counted.
  void QueueSubmit(const StratumJob& job, uint32_t nonce);
  // A copy of the shares queued and not yet sent, oldest first.
  std::vector<QueuedSubmit> QueuedSubmits() const;
  // Driver thread: sends the queued shares, in order, while connected and authorized. A
  // share whose send fails stays queued with everything behind it; so do shares found
  // before the pool authorized us. Nothing here is ever dropped silently: see DropSubmits.
  void FlushSubmits();
  // Driver thread, once the connection the queue was meant for has ended: empties the queue
  // and returns how many shares will never be sent, the turned-away ones included. They
  // belong to that connection's jobs and must not go out on the next one.
  uint64_t DropSubmits();
  // Driver thread: how many sent submits were given up on since the last call, for want of
  // an answer (see kMaxPendingSubmits and kAnswerWaitSeconds) or because their connection
  // closed. An answer that comes after that is ignored, so each is counted once.
  uint64_t TakeUnanswered() { return std::exchange(unanswered_, 0); }

 private:
  void HandleMethod(const PeerText& method, const JsonValue& params);
  void HandleNotify(const JsonValue& params);
  void HandleResponse(const JsonValue& message);
  void HandleSubscribeResult(const JsonValue& result, const JsonValue& error);

  // One read of at most `size` bytes, waiting at most read_wait_ms: the byte count, 0 when
  // the pool closed the connection, kQuietRead when nothing arrived, or kFailedRead with
  // the reason in `failure`.
  static constexpr ssize_t kQuietRead = -1;
  static constexpr ssize_t kFailedRead = -2;
  ssize_t Receive(char* buffer, size_t size, std::string& failure);
  // Clears the wake-up that QueueSubmit gave; called before the queue is taken.
  void ClearWakeup();
  // Gives up on the pending submits sent before `now_steady` minus kAnswerWaitSeconds.
  void ForgetStaleSubmits(int64_t now_steady);
  void ReportInfo(const std::string& text);
  void ReportError(const std::string& text);

  StratumSettings settings_;
  StratumCallbacks callbacks_;
  StratumSession session_;   // the driver's thread only
  uint64_t unanswered_ = 0;  // see TakeUnanswered; the driver's thread only

  int fd_ = -1;
  std::unique_ptr<TlsSession> tls_session_;  // set while a TLS connection is open
  std::string recv_buffer_;
  int wake_fd_ = -1;  // an eventfd that QueueSubmit signals; -1 when none could be made

  mutable std::mutex submit_mutex_;  // guards submit_queue_ and submits_turned_away_
  std::deque<QueuedSubmit> submit_queue_;
  uint64_t submits_turned_away_ = 0;  // shares QueueSubmit found no room for
};

}  // namespace kuv
