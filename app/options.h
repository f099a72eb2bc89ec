// The parsed command line and the environment, and the one table of options behind both the
// parser and --help.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"
#include "host/cpu_priority.h"

namespace kuv {

struct PoolAddress {
  std::string host = "127.0.0.1";
  uint16_t port = 3333;
  bool tls = false;  // stratum+ssl:// or stratum+tls://
  // SHA-256 of the certificates to trust for this pool instead of the system's roots; only
  // a TLS pool has any
  std::vector<std::array<uint8_t, 32>> tls_fingerprints{};
};

struct Options {
  // the primary first, then the backups in the order given; never empty
  std::vector<PoolAddress> pools = {PoolAddress{}};
  std::string user;
  std::string pass = "x";
  int threads = 0;  // 0: every core but one, replaced by Run
  CpuPriority cpu_priority = CpuPriority::kIdle;  // of the hashing threads only
  bool pause_on_battery = false;
  bool full_memory = true;
  bool large_pages = false;
  bool benchmark = false;
  int benchmark_seconds = 30;
  bool self_test = false;
  bool help = false;
  bool version = false;
  bool solo = false;
  bool check = false;
  std::string rpc_host = "127.0.0.1";
  uint16_t rpc_port = 9554;
  std::string rpc_user;
  std::string rpc_password;
  std::string rpc_cookie;
  bool rpc_port_given = false;
  std::string network = "mainnet";
  int poll_seconds = 5;
  int64_t blocks = 0;
  std::string zmq_endpoint;  // the node's ZeroMQ publisher; empty: none
  uint16_t api_port = 0;     // 0: no status server
  std::string api_host = "127.0.0.1";
  std::string api_token;  // --api-token, else KUV_MINER_API_TOKEN
  std::string config_path;  // --config; empty: none
  // zmq-remote, from the configuration file only: the user's word that zmq_endpoint, off
  // this machine, is trusted as the node is; empty: none
  std::string zmq_remote;
  // The last of --colour and --no-colour; left at kAuto, NO_COLOR turns it to kNever
  ColourChoice colour = ColourChoice::kAuto;

  // From the environment only (ReadEnvironment), already resolved to their defaults.
  int64_t probe_interval_seconds = 60;  // KUV_MINER_PROBE_SECONDS
  std::string share_trace_path;         // KUV_MINER_SHARE_TRACE; empty: no trace
  int64_t suspend_grace_seconds = 60;   // KUV_MINER_SUSPEND_GRACE_SECONDS
  int64_t silence_limit_seconds = 600;  // KUV_MINER_SILENCE_SECONDS
  int64_t api_retry_seconds = 30;       // KUV_MINER_API_RETRY_SECONDS
  // KUV_MINER_POWER_SUPPLY_DIR, for tests: where --pause-on-battery reads the power supplies
  std::string power_supply_dir = "/sys/class/power_supply";
};

// What reading options carries from one option to the next: a --tls-fingerprint pins the
// pool given just before it. One per source read (the command line, say).
struct OptionState {
  int pools_given = 0;
  std::string last_pool;  // the latest pool as written, e.g. "-o stratum+ssl://h:1"
};

// One use of an option, as its setter sees it.
struct OptionUse {
  std::string written;     // the name as the user wrote it ("-o", "--url"), for messages
  std::string value;       // empty for a flag or a left-out optional value
  bool has_value = false;  // false for a flag and for a left-out optional value
  // False for a setting of the configuration file.
  bool from_command_line = false;
};

enum class OptionValue { kNone, kRequired, kOptional };

// One entry of the option table. Its long name is also the key by which a setting could
// come from elsewhere than the command line (see ApplyOption).
struct OptionEntry {
  const char* name;        // "threads" for --threads
  char short_name;         // 't' for -t; 0 for none
  OptionValue value;       // a required value is the next argument, whatever it looks like
  const char* value_name;  // in the help: "n" shows as <n>, or [n] when optional
  // Sets what the option sets. False with a one-line message in `error`.
  bool (*apply)(const OptionUse& use, Options& options, OptionState& state, std::string& error);
  const char* help;   // the help lines, '\n' between them; nullptr: accepted, not listed
  bool ends_parsing;  // --help, --version: the command line ends here, with success
};

// Every option, in the order --help lists them.
std::span<const OptionEntry> OptionTable();
// The entry of a long name without its dashes ("threads"), or nullptr.
const OptionEntry* FindOption(const std::string& name);

// One -o value: [scheme://]host:port, where the scheme is stratum+tcp (plain), stratum+ssl or
// stratum+tls (TLS), in any case. False with a one-line message for any other scheme, a
// missing colon or a bad port; `pool` is left as it was then.
bool ParsePoolUrl(const std::string& text, PoolAddress& pool, std::string& error);
// Fills `options` (which arrives with the defaults). The first bad argument ends parsing
// with false and a one-line message. -h/--help and --version stop parsing with success.
// --tls-fingerprint pins the pool of the -o just before it, which must be a TLS one.
// `given`, when there is one, receives the long name of each option used, in order.
bool ParseCommandLine(int argc, const char* const* argv, Options& options, std::string& error,
                      std::vector<std::string>* given = nullptr);
// One setting by its key, the long name ("threads", "7"), through the same setter as
// "--threads 7" and with the same messages (and zmq-remote, which only the configuration file
// may give); a flag takes the empty value. `state` carries over between the settings of one
// source. Settings that follow from others (the RPC port of --network) are left to
// FinishOptions.
bool ApplyOption(const std::string& name, const std::string& value, Options& options,
                 OptionState& state, std::string& error);
// What follows once every option is in: the RPC port of the network when --rpc gave none.
void FinishOptions(Options& options);
// Fills in what comes from the environment, once at start, after the command line: the
// token when --api-token gave none, plain output for a non-empty NO_COLOR when neither
// --colour nor --no-colour was given, and the test and watchdog settings, with their
// defaults for unset or unreadable values.
void ReadEnvironment(Options& options);
// The complaint about a status server that other machines can reach without a token, or
// "" when there is none to make.
std::string UnguardedStatusServer(const Options& options);
// The complaint about a --zmq endpoint off this machine that the configuration file does
// not confirm with zmq-remote naming it exactly, or "" when there is none to make.
std::string UnconfirmedRemoteZmq(const Options& options);

// What keeps a whole configuration from running: the setting at fault (its long name) and
// why.
struct ConfigProblem {
  std::string setting;
  std::string reason;
};
// The checks that need every option in, run at start and on every reload before anything
// is applied: the first problem of `options`, or nothing. A status server other machines
// can reach without a token ("api-host"), a --zmq endpoint off this machine that the
// configuration file does not confirm ("zmq-remote"), then, in a mining mode, no payout
// address ("user").
std::optional<ConfigProblem> CheckRunnable(const Options& options);
void PrintUsage();

}  // namespace kuv
