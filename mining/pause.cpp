#include "mining/pause.h"

namespace kuv {
namespace {

constexpr int kChannelShift = 4;
constexpr uint32_t kChannelMask = 0xfu << kChannelShift;

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the signal handlers write the word");

}  // namespace

void SetPausedByHand(std::atomic<uint32_t>& pause, bool paused, PauseChannel channel) {
  uint32_t word = pause.load();
  uint32_t wanted;
  do {
    wanted = (word & ~(kChannelMask | kPausedByHand)) | (uint32_t(channel) << kChannelShift) |
             (paused ? kPausedByHand : 0);
  } while (!pause.compare_exchange_weak(word, wanted));
}

void SetPausedOnBattery(std::atomic<uint32_t>& pause, bool on_battery) {
  if (on_battery) {
    pause.fetch_or(kPausedOnBattery);
  } else {
    pause.fetch_and(~kPausedOnBattery);
  }
}

std::string HandChangeName(uint32_t word) {
  const bool paused = PausedByHand(word);
  switch (PauseChannel((word & kChannelMask) >> kChannelShift)) {
    case PauseChannel::kSignal:
      return paused ? "SIGUSR1" : "SIGUSR2";
    case PauseChannel::kKey:
      return paused ? "key p" : "key r";
    case PauseChannel::kApi:
      return paused ? "POST /api/pause" : "POST /api/resume";
    case PauseChannel::kNone:
      break;
  }
  return "";
}

}  // namespace kuv
