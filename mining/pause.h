// Pausing the hashing. The reasons to pause are held apart, in one word the workers read:
// a pause by hand (a signal, a key, the status API) and a pause on battery. The workers hash
// only while no reason holds; everything else (the pool or node connection, the dataset,
// the status server) goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kuv {

inline constexpr uint32_t kPausedByHand = 1;
inline constexpr uint32_t kPausedOnBattery = 2;

// Where the last pause or resume by hand came from.
enum class PauseChannel : uint32_t { kNone = 0, kSignal = 1, kKey = 2, kApi = 3 };

// Sets or clears the hand reason and notes the channel. One lock-free compare-and-swap loop:
// safe in a signal handler.
void SetPausedByHand(std::atomic<uint32_t>& pause, bool paused, PauseChannel channel);
// Sets or clears the battery reason.
void SetPausedOnBattery(std::atomic<uint32_t>& pause, bool on_battery);

// Whether any reason holds in `word`.
inline bool Paused(uint32_t word) { return (word & (kPausedByHand | kPausedOnBattery)) != 0; }
inline bool PausedByHand(uint32_t word) { return (word & kPausedByHand) != 0; }
inline bool PausedOnBattery(uint32_t word) { return (word & kPausedOnBattery) != 0; }
// What made the last change by hand in `word`: "SIGUSR1" or "SIGUSR2", "key p" or "key r",
// "POST /api/pause" or "POST /api/resume"; "" before any.
std::string HandChangeName(uint32_t word);

}  // namespace kuv
