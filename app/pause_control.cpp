#include "app/pause_control.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "host/console_keys.h"
#include "host/power_supply.h"
#include "mining/pause.h"
#include "mining/shared_state.h"
#include "status/hashrate_sampler.h"

namespace kuv {
namespace {

// The pace of the thread: how soon a key, a signal or an API call shows in the log. A storm
// of signals costs at most one line a tick.
constexpr int kTickMs = 200;
constexpr int64_t kSampleIntervalMs = 1000;

constexpr const char* kKeysText =
    "p pause, r resume, h hash rate, s shares and blocks, ? these keys";

void Info(const std::string& text) { LogLine(Colour(kCyan), "miner", text); }

std::string Counts(const SharedState& shared, bool solo) {
  const auto n = [](const std::atomic<uint64_t>& count) { return std::to_string(count.load()); };
  if (solo) {
    return "blocks   found " + n(shared.blocks) + ", accepted " + n(shared.accepted) +
           ", refused " + n(shared.rejected) + ", lost " + n(shared.lost) + ", superseded " +
           n(shared.superseded);
  }
  return "shares   accepted " + n(shared.accepted) + ", rejected " + n(shared.rejected) +
         ", dropped " + n(shared.dropped) + ", unanswered " + n(shared.unanswered) + "; blocks " +
         n(shared.blocks);
}

std::string Rates(const HashrateSampler& sampler, uint32_t pause) {
  const HashrateWindows rates = sampler.Snapshot().total;
  return "hashrate 10s " + FormatHashrate(rates.seconds10) + ", 60s " +
         FormatHashrate(rates.seconds60) + ", 15m " + FormatHashrate(rates.minutes15) +
         (Paused(pause) ? " (paused)" : "");
}

std::string PowerText(const PowerReading& reading) {
  switch (reading.source) {
    case PowerSource::kBattery:
      return "on battery: " + reading.detail;
    case PowerSource::kMains:
      return "on mains power: " + reading.detail;
    case PowerSource::kUnknown:
      break;
  }
  return "the power supply cannot be read (" + reading.detail + "); taken for mains power";
}

}  // namespace

std::string PauseChangeText(uint32_t before, uint32_t after, const std::string& battery) {
  const bool hand_came = PausedByHand(after) && !PausedByHand(before);
  const bool hand_went = !PausedByHand(after) && PausedByHand(before);
  const bool battery_came = PausedOnBattery(after) && !PausedOnBattery(before);
  const bool battery_went = !PausedOnBattery(after) && PausedOnBattery(before);
  const std::string hand = HandChangeName(after);
  if (!Paused(before) && Paused(after)) {
    std::string why = PausedByHand(after) ? hand : "";
    if (PausedOnBattery(after)) why += (why.empty() ? "" : "; ") + battery;
    return "paused (" + why + ")";
  }
  if (Paused(before) && !Paused(after)) {
    std::string what = hand_went ? hand : "";
    if (battery_went) what += (what.empty() ? "" : "; ") + battery;
    return "resumed (" + what + ")";
  }
  // Paused before and after: one reason took the other's place, or joined it.
  if (PausedByHand(after)) {
    if (battery_went) return battery + "; still paused by hand (" + hand + ")";
    if (battery_came) return battery + "; paused by hand as well (" + hand + ")";
    if (hand_came) return "paused by hand (" + hand + ") as well";
    return "";
  }
  if (hand_went) return "resumed by hand (" + hand + "), but still paused: " + battery;
  return "";
}

PauseControl::PauseControl(const Options& options, SharedState& shared)
    : options_(options), shared_(shared) {
  thread_ = std::thread(&PauseControl::Run, this);
}

PauseControl::~PauseControl() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void PauseControl::Run() {
  // Made and ended on this thread, so that the terminal is restored before the thread ends.
  std::unique_ptr<ConsoleKeys> keys;
  if (!options_.check) {
    keys = std::make_unique<ConsoleKeys>();
    if (keys->Active()) Info(std::string("keys     ") + kKeysText);
  }
  HashrateSampler sampler(options_.threads);
  std::vector<uint64_t> counters;
  int64_t next_sample_ms = 0;
  int64_t next_power_ms = 0;
  std::string power_text = "on mains power";
  PowerSource last_source = PowerSource::kMains;
  bool power_read = false;
  uint32_t seen = shared_.pause.load();
  bool keys_active = keys && keys->Active();

  while (!stop_.load()) {
    const char key = keys ? keys->Next(kTickMs) : 0;
    if (!keys) std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
    if (keys_active && !keys->Active()) {
      keys_active = false;
      Info("keys     the terminal went away; mining goes on without keys");
    }
    const int64_t now_ms = SteadyMilliseconds();
    if (now_ms >= next_sample_ms) {
      shared_.ReadHashCounters(counters);
      sampler.Add(now_ms, int64_t(std::time(nullptr)), counters);
      next_sample_ms = now_ms + kSampleIntervalMs;
    }
    if (options_.pause_on_battery && now_ms >= next_power_ms) {
      next_power_ms = now_ms + kPowerCheckIntervalMs;
      const PowerReading reading = ReadPowerSupply(options_.power_supply_dir);
      // The word says battery or not; the log line is due when the kind of reading
      // changes, an unreadable supply included, once.
      if (!power_read || reading.source != last_source) {
        power_text = PowerText(reading);
        if (reading.source == PowerSource::kUnknown) {
          LogLine(Colour(kYellow), "warn", power_text);
        } else if (reading.source == PowerSource::kMains &&
                   (!power_read || last_source == PowerSource::kUnknown)) {
          Info("power    " + power_text);  // from battery, the resume line says it
        }
      }
      power_read = true;
      last_source = reading.source;
      SetPausedOnBattery(shared_.pause, reading.source == PowerSource::kBattery);
    }
    switch (key) {
      case 'p':
      case 'P':
        SetPausedByHand(shared_.pause, true, PauseChannel::kKey);
        break;
      case 'r':
      case 'R':
        SetPausedByHand(shared_.pause, false, PauseChannel::kKey);
        break;
      case 'h':
      case 'H':
        LogLine(Colour(kGrey), "stats", Rates(sampler, shared_.pause.load()));
        break;
      case 's':
      case 'S':
        LogLine(Colour(kGrey), "stats", Counts(shared_, options_.solo));
        break;
      case '?':
        Info(std::string("keys     ") + kKeysText);
        break;
      default:
        break;  // any other key, an escape sequence's bytes included, means nothing here
    }
    const uint32_t now_word = shared_.pause.load();
    const std::string change = PauseChangeText(seen, now_word, power_text);
    if (!change.empty()) Info(change);
    seen = now_word;
  }
}

}  // namespace kuv
