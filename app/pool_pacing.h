// How often pool connections are made: the back-off after failed attempts and short
// sessions, and the floor of one attempt a second to any one pool, whoever makes it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kuv {

// The waits between attempts double from the first up to the ceiling.
constexpr int64_t kFirstBackoffMs = 1000;
constexpr int64_t kBackoffCeilingMs = 60000;
// A session that lasts this long, or in which the pool accepts a share, is a real one. Only a
// real one starts the waits again from the first: a pool that authorizes and then closes at
// once is a failing pool, not a working one.
constexpr int64_t kRealSessionMs = 60000;
// The least time between the starts of two connection attempts to one pool.
constexpr int64_t kAttemptSpacingMs = 1000;

// What the end of a connection means for the next attempt.
enum class SessionEnd {
  kFailed,  // the pool never authorized it
  kShort,   // authorized, but over before it became real
  kReal,    // it became real: the next attempt may go at once
};

// The back-off of the connection in use, told by the driver what happens to it. Pure: the
// times and share counts are passed in.
class ReconnectPacing {
 public:
  // A connection was made at `now_ms`, when `accepted` shares had been accepted in all.
  void Connected(int64_t now_ms, uint64_t accepted);
  void Authorized() { authorized_ = true; }
  // True once, when the session is first found real: authorized, and it has lasted
  // kRealSessionMs or a share of it was accepted. The waits and the streak start afresh.
  bool BecameReal(int64_t now_ms, uint64_t accepted);
  // The connection ended: what it was. A short one lengthens the streak; a failed one
  // leaves it as it is.
  SessionEnd Ended();
  // The wait before the next attempt after a failure or a short session; the one after it
  // doubles, up to the ceiling.
  int64_t TakeWait();
  // Another pool, or a new pool list: its short sessions are counted from none. The waits
  // go on growing: a failing pool earns its successor no shorter wait.
  void NewPool() { short_streak_ = 0; }
  // A reload that names new pools: they are tried as if for the first time.
  void Restart() {
    NewPool();
    wait_ms_ = kFirstBackoffMs;
  }
  // Short sessions in a row on this pool; 0 after a real one.
  int short_streak() const { return short_streak_; }

 private:
  int64_t wait_ms_ = kFirstBackoffMs;
  int short_streak_ = 0;
  int64_t connected_ms_ = 0;
  uint64_t accepted_at_connect_ = 0;
  bool authorized_ = false;
  bool real_ = false;
};

// Whether the `streak`-th short session in a row is worth a log line: the first few, then
// ever more rarely (1, 2, 4, 8, 16, then every 16th).
bool StreakIsLogged(int streak);

// The one-attempt-a-second floor for each pool, shared by the driver and the probe's thread.
// Pools are told apart by their "host:port".
class AttemptSpacing {
 public:
  // Claims an attempt on `pool` at `now_ms`: 0 when it may start now (and it is recorded),
  // otherwise the milliseconds until it may.
  int64_t Claim(const std::string& pool, int64_t now_ms);

 private:
  std::mutex mutex_;
  std::map<std::string, int64_t> last_ms_;  // only attempts within the spacing are kept
};

}  // namespace kuv
