#include "app/reload.h"

#include "app/config_file.h"
#include "app/signals.h"
#include "base/log.h"

namespace kuv {

namespace {

constexpr int64_t kReloadSpacingMs = 1000;

// A setting a running miner cannot take: the workers, the engine's memory and the node
// connection are made once.
struct RestartSetting {
  const char* name;
  bool (*differs)(const Options& a, const Options& b);
};

const RestartSetting kRestartSettings[] = {
    {"threads", [](const Options& a, const Options& b) { return a.threads != b.threads; }},
    {"cpu-priority",
     [](const Options& a, const Options& b) { return a.cpu_priority != b.cpu_priority; }},
    {"pause-on-battery",
     [](const Options& a, const Options& b) { return a.pause_on_battery != b.pause_on_battery; }},
    {"light", [](const Options& a, const Options& b) { return a.full_memory != b.full_memory; }},
    {"large-pages",
     [](const Options& a, const Options& b) { return a.large_pages != b.large_pages; }},
    {"solo", [](const Options& a, const Options& b) { return a.solo != b.solo; }},
    {"rpc",
     [](const Options& a, const Options& b) {
       return a.rpc_host != b.rpc_host || a.rpc_port != b.rpc_port;
     }},
    {"rpcuser", [](const Options& a, const Options& b) { return a.rpc_user != b.rpc_user; }},
    {"rpcpassword",
     [](const Options& a, const Options& b) { return a.rpc_password != b.rpc_password; }},
    {"rpccookie", [](const Options& a, const Options& b) { return a.rpc_cookie != b.rpc_cookie; }},
    {"network", [](const Options& a, const Options& b) { return a.network != b.network; }},
    {"zmq", [](const Options& a, const Options& b) { return a.zmq_endpoint != b.zmq_endpoint; }},
    {"blocks", [](const Options& a, const Options& b) { return a.blocks != b.blocks; }},
};

bool SameStatusServer(const Options& a, const Options& b) {
  return a.api_port == b.api_port && a.api_host == b.api_host && a.api_token == b.api_token;
}

std::string Join(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The command line over the file again, checked as a start checks it, and more: a file that
// holds no settings (caught empty while an editor writes it, say) is refused, where a start
// only warns. False with the reason.
bool ReadWhole(const std::vector<std::string>& arguments, Options& fresh, std::string& error) {
  // These pointers borrow from the strings in arguments, which must stay unmodified while argv is
  // in use.
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  std::vector<ConfigSetting> settings;
  std::string warning;
  if (!LoadOptions(int(argv.size()), argv.data(), fresh, settings, warning, error)) return false;
  if (!warning.empty()) {
    error = warning;
    return false;
  }
  const std::optional<ConfigProblem> problem = CheckRunnable(fresh);
  if (!problem) return true;
  // Puts the place of the offending setting before the reason, so the log shows where to correct
  // it.
  error = SettingPlace(fresh.config_path, settings, problem->setting) + ": " + problem->reason;
  return false;
}

void Info(const std::string& text) { LogLine(Colour(kCyan), "miner", text); }
void Warn(const std::string& text) { LogLine(Colour(kYellow), "warn", text); }

}  // namespace

bool SamePool(const PoolAddress& a, const PoolAddress& b) {
  return a.host == b.host && a.port == b.port && a.tls == b.tls &&
         a.tls_fingerprints == b.tls_fingerprints;
}

// Order counts: the same pools listed in another order are a change, because a pool's position is
// its preference.
bool SamePools(const std::vector<PoolAddress>& a, const std::vector<PoolAddress>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SamePool(a[i], b[i])) return false;
  }
  return true;
}

std::vector<std::string> ChangesNeedingRestart(const Options& running, const Options& fresh) {
  std::vector<std::string> names;
  for (const RestartSetting& setting : kRestartSettings) {
    if (setting.differs(running, fresh)) names.push_back(setting.name);
  }
  // In pool mode Take applies these three at once, so they wait for a restart only when solo
  // mining goes on. If the mode itself differs, the table already reports it.
  if (running.solo && fresh.solo) {
    if (!SamePools(running.pools, fresh.pools)) names.push_back("url");
    if (running.user != fresh.user) names.push_back("user");
    if (running.pass != fresh.pass) names.push_back("pass");
  }
  return names;
}

// The arguments are copied as strings, so later reloads do not depend on the caller's array.
Reloader::Reloader(int argc, const char* const* argv, Options running)
    : arguments_(argv, argv + argc), running_(std::move(running)) {}

// The first request is served at once; later ones wait until a second has passed since the last
// reading.
bool Reloader::Due(int64_t now_ms) const {
  // A storm of hang-ups costs one reading a second; the flag stays up for the next one.
  return g_reload_requested.load() && (!reloaded_once_ || now_ms - last_ms_ >= kReloadSpacingMs);
}

std::optional<Options> Reloader::Take(int64_t now_ms) {
  if (!Due(now_ms)) return std::nullopt;
  // Cleared before the file is read: a request arriving during the reading raises the flag again
  // and gets a reading of its own.
  g_reload_requested.store(false);
  reloaded_once_ = true;
  // Set before the outcome is known, so a failed reading counts towards the spacing too.
  last_ms_ = now_ms;

  Options fresh;
  std::string error;
  if (!ReadWhole(arguments_, fresh, error)) {
    Warn("reload failed: " + error + "; the running settings stay");
    return std::nullopt;
  }

  // Starts from the running options, so whatever is not copied below keeps the value actually in
  // effect.
  Options next = running_;
  std::vector<std::string> changed;
  if (!running_.solo) {
    if (!SamePools(running_.pools, fresh.pools)) changed.push_back("pools");
    if (running_.user != fresh.user) changed.push_back("user");
    // Only the names of settings go into this list, so the log line never shows the password
    // itself.
    if (running_.pass != fresh.pass) changed.push_back("password");
    next.pools = fresh.pools;
    next.user = fresh.user;
    next.pass = fresh.pass;
  }
  if (!SameStatusServer(running_, fresh)) {
    // Without a callback, or when it returns false, next keeps the old server settings. The
    // difference then remains, and the next reload tries again.
    if (restart_status_server && restart_status_server(fresh)) {
      changed.push_back("status server");
      next.api_port = fresh.api_port;
      next.api_host = fresh.api_host;
      next.api_token = fresh.api_token;
    } else {
      Warn("reload: the status server keeps its previous settings");
    }
  }
  if (fresh.colour != running_.colour) {
    ChooseColour(fresh.colour);
    next.colour = fresh.colour;
  }
  Info("reloaded " + fresh.config_path + ": " +
       (changed.empty() ? "nothing to change" : Join(changed) + " changed"));
  // Settings that wait for a restart are never merged into the running options, so each later
  // reload warns again while the file still differs.
  const std::vector<std::string> waiting = ChangesNeedingRestart(running_, fresh);
  if (!waiting.empty()) Warn("reload: " + Join(waiting) + " change at the next restart");
  // The next reload is compared with what was applied here, not with the options the miner started
  // with.
  running_ = next;
  // Options are returned even when nothing changed; an empty result means that no reload was due
  // or that the reading failed.
  return next;
}

}  // namespace kuv
