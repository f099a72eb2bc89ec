/*
 * Paces reconnecting from times and share counts handed in by the caller. Connected opens a
 * session, BecameReal may promote it once authorized, and Ended classifies it and clears its
 * flags. The back-off carries over from one session to the next until a real one resets it.
 */
#include "app/pool_pacing.h"

#include <algorithm>
#include <utility>

namespace kuv {

void ReconnectPacing::Connected(int64_t now_ms, uint64_t accepted) {
  connected_ms_ = now_ms;
  accepted_at_connect_ = accepted;
  authorized_ = false;
  real_ = false;
}

bool ReconnectPacing::BecameReal(int64_t now_ms, uint64_t accepted) {
  if (real_ || !authorized_) return false;
  if (now_ms - connected_ms_ < kRealSessionMs && accepted == accepted_at_connect_) return false;
  real_ = true;
  wait_ms_ = kFirstBackoffMs;
  short_streak_ = 0;
  return true;
}

SessionEnd ReconnectPacing::Ended() {
  const bool authorized = std::exchange(authorized_, false);
  if (std::exchange(real_, false)) return SessionEnd::kReal;
  if (!authorized) return SessionEnd::kFailed;
  ++short_streak_;
  return SessionEnd::kShort;
}

int64_t ReconnectPacing::TakeWait() {
  const int64_t wait = wait_ms_;
  // The waits run 1000, 2000, 4000 up to 32000 ms, then stay at 60000.
  wait_ms_ = std::min(wait_ms_ * 2, kBackoffCeilingMs);
  return wait;
}

bool StreakIsLogged(int streak) {
  if (streak < 1) return false;
  // A power of two has a single bit set: 8 & 7 is 0, but 6 & 5 is 4.
  if (streak <= 16) return (streak & (streak - 1)) == 0;
  return streak % 16 == 0;
}

int64_t AttemptSpacing::Claim(const std::string& pool, int64_t now_ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Older attempts bind nothing any more; dropping them keeps the map to the pools tried
  // within the last spacing.
  std::erase_if(last_ms_,
                [now_ms](const auto& entry) { return now_ms - entry.second >= kAttemptSpacingMs; });
  const auto last = last_ms_.find(pool);
  // A refused claim leaves the recorded time alone: 300 ms after an attempt, the answer is 700.
  if (last != last_ms_.end()) return last->second + kAttemptSpacingMs - now_ms;
  last_ms_.emplace(pool, now_ms);
  return 0;
}

}  // namespace kuv
