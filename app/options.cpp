#include "app/options.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "app/pool_failover.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/numbers.h"
#include "kuv/version.h"
#include "pool/stratum_client.h"
#include "solo/hashblock_subscriber.h"
#include "status/status_server.h"

namespace kuv {

namespace {

constexpr const char* kExamplePoolHost = "pool.example.com";
// The help text of --url states this limit in words, so the two must change together.
constexpr int kMaxPools = 8;
// The option column of the help text; descriptions start here.
constexpr size_t kHelpColumn = 28;

// Follows the version.
constexpr const char* kUsageHead =
    " -- the reference CPU miner for KUV Coin\n"
    "\n"
    "USAGE\n"
    "    kuv-miner -o <pool> -u <your KUV address>[.<worker>]\n"
    "\n"
    "OPTIONS\n";

// Holds the example pool host once, where the %s is.
constexpr const char* kUsageTailFormat =
    "\n"
    "EXAMPLES\n"
    "    Mine to a pool:\n"
    "        kuv-miner -o stratum+tcp://%s:3333 -u kuv1qexample...\n"
    "\n"
    "    Check the binary before trusting it with your electricity:\n"
    "        kuv-miner --self-test\n"
    "        kuv-miner --benchmark 60\n"
    "\n"
    "NOTES\n"
    "    This miner takes no developer fee. It mines to the address you give it\n"
    "    and to no other. KUV's 5%% treasury is a consensus rule paid by the\n"
    "    coinbase, visible in every block, and ends at height 400,000.\n"
    "\n"
    "    Your address must belong to the network the pool is on: 'K...' or\n"
    "    'kuv1...' on mainnet. A wrong-network address means the pool refuses to\n"
    "    authorize you, which is far better than being paid into a void.\n";

// strtoll reading: leading blanks and sign, then digits; the rest is ignored and no digits
// read as 0. Out-of-range text saturates rather than wrapping.
long long ReadNumber(const std::string& text) { return LeadingIntegerOr(text.c_str(), 0); }

// Clamps before narrowing: "5000000000" becomes INT_MAX, where a plain cast would wrap to
// 705032704.
int ReadInt(const std::string& text) {
  const long long value = ReadNumber(text);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return int(value);
}

// Splits "host:port" at its last colon. False with `error` set on a missing colon or a
// port outside 1..65535; `name` is the option named in the message.
bool SplitHostPort(const std::string& value, const char* name, std::string& host, uint16_t& port,
                   std::string& error) {
  // Searching from the end keeps the colons of an IPv6 host in the host part: "[::1]:3333" splits
  // before 3333.
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos) {
    error = std::string(name) + " must be host:port";
    return false;
  }
  // The range is tested on the wide number, before the cast to 16 bits could wrap it. "host:" has
  // no digits, reads as 0 and is refused.
  const long long number = ReadNumber(value.substr(colon + 1));
  if (number < 1 || number > 65535) {
    error = std::string(name) + " has a bad port";
    return false;
  }
  // Host and port are written only after both checks, so a failure leaves the caller's values as
  // they were.
  host = value.substr(0, colon);
  port = uint16_t(number);
  return true;
}

// "AB:cd:..." or "abcd...": 64 hex digits of either case, colons anywhere ignored.
bool ParseFingerprint(const std::string& text, std::array<uint8_t, 32>& fingerprint) {
  std::string digits;
  for (char c : text) {
    if (c != ':') digits += c;
  }
  Bytes bytes;
  // The length test comes first: 64 digits at two to a byte are exactly the 32 bytes the array
  // holds, so the copy below cannot overrun it.
  if (digits.size() != 64 || !TryParseHex(digits, bytes)) return false;
  std::copy(bytes.begin(), bytes.end(), fingerprint.begin());
  return true;
}

// The setters of the table. Each gets the value already taken from the command line (or
// another source); only what a value means is checked here.

template <bool Options::*field, bool value>
bool SetFlag(const OptionUse&, Options& options, OptionState&, std::string&) {
  // Field and value are fixed in the table entry, so --light can write false to full_memory
  // through the same setter. A switch has no opposite here: `light = false` in a file is skipped
  // by ValueFor before it gets this far.
  options.*field = value;
  return true;
}

template <std::string Options::*field>
bool SetText(const OptionUse& use, Options& options, OptionState&, std::string&) {
  // Takes the text unchecked, even when it is empty. A later use overwrites an earlier one, which
  // is how a command line applied after the file wins.
  options.*field = use.value;
  return true;
}

// The entries for help and version are marked as ending the parse, so ParseCommandLine stops right
// after them and a bad argument further on is not reported.
bool SetHelp(const OptionUse&, Options& options, OptionState&, std::string&) {
  options.help = true;
  return true;
}

bool SetVersion(const OptionUse&, Options& options, OptionState&, std::string&) {
  options.version = true;
  return true;
}

bool SetCheck(const OptionUse&, Options& options, OptionState&, std::string&) {
  // Checking a block needs the node, so --check selects solo mode by itself and --solo need not be
  // given with it.
  options.solo = true;
  options.check = true;
  return true;
}

template <ColourChoice choice>
bool SetColour(const OptionUse&, Options& options, OptionState&, std::string&) {
  // The last colour option given wins. Without one the choice stays open for ReadEnvironment to
  // settle by NO_COLOR.
  options.colour = choice;
  return true;
}

bool SetBenchmark(const OptionUse& use, Options& options, OptionState&, std::string&) {
  options.benchmark = true;
  // Without a value the duration already in the options stands: after `benchmark = 60` in the
  // file, a bare --benchmark on the command line still runs for 60 seconds.
  if (use.has_value) {
    const int seconds = ReadInt(use.value);
    // Zero, a negative number or text without digits, which reads as 0, falls back to 30 seconds
    // instead of being refused.
    options.benchmark_seconds = seconds < 1 ? 30 : seconds;
  }
  return true;
}

bool SetThreads(const OptionUse& use, Options& options, OptionState&, std::string& error) {
  // The number is stored before it is checked, so after a failure the options hold a bad count and
  // must be thrown away. Text without digits reads as 0 and is refused.
  options.threads = ReadInt(use.value);
  if (options.threads < 1) {
    error = "--threads must be at least 1";
    return false;
  }
  return true;
}

bool SetCpuPriority(const OptionUse& use, Options& options, OptionState&, std::string& error) {
  if (!ParseCpuPriority(use.value, options.cpu_priority)) {
    error = "--cpu-priority must be idle or normal";
    return false;
  }
  return true;
}

bool SetBlocks(const OptionUse& use, Options& options, OptionState&, std::string& error) {
  // As with --threads, the value is stored first and 0, negative numbers and text without digits
  // are refused after that.
  options.blocks = ReadNumber(use.value);
  if (options.blocks < 1) {
    error = "--blocks needs a positive number";
    return false;
  }
  return true;
}

bool SetRpc(const OptionUse& use, Options& options, OptionState&, std::string& error) {
  if (!SplitHostPort(use.value, "--rpc", options.rpc_host, options.rpc_port, error)) return false;
  // Tells FinishOptions to leave the port alone; without it the network's default port would
  // replace the one given here.
  options.rpc_port_given = true;
  return true;
}

bool SetNetwork(const OptionUse& use, Options& options, OptionState&, std::string& error) {
  // The match is exact, so "Mainnet" is refused. The RPC port that goes with the network is not
  // set here but in FinishOptions, so --network and --rpc may come in either order.
  if (use.value != "mainnet" && use.value != "testnet" && use.value != "regtest") {
    error = "--network must be mainnet, testnet or regtest";
    return false;
  }
  options.network = use.value;
  return true;
}

bool SetZmq(const OptionUse& use, Options& options, OptionState&, std::string& error) {
  std::string reason;
  // Whether the endpoint is on another machine is not judged here, because the zmq-remote line
  // that confirms it may still follow. UnconfirmedRemoteZmq compares the two once everything is
  // read.
  if (!CheckZmqEndpoint(use.value, reason)) {
    error = "--zmq endpoint '" + use.value + "' is not usable: " + reason +
            " (expected something like tcp://127.0.0.1:28332)";
    return false;
  }
  options.zmq_endpoint = use.value;
  return true;
}

// Only the configuration file confirms a remote endpoint: a command line is easily pasted
// from elsewhere, and the file is where the rest of what the miner trusts is kept.
bool SetZmqRemote(const OptionUse& use, Options& options, OptionState&, std::string& error) {
  // ParseCommandLine sets this flag and ApplyOption clears it, so the same table entry can tell
  // the two sources apart.
  if (use.from_command_line) {
    error =
        "zmq-remote is read only from the configuration file (--config), where it "
        "confirms a --zmq endpoint on another machine";
    return false;
  }
  // Stored as written, since UnconfirmedRemoteZmq compares it with the endpoint character by
  // character.
  options.zmq_remote = use.value;
  return true;
}

bool SetApiPort(const OptionUse& use, Options& options, OptionState&, std::string& error) {
  const long long port = ReadNumber(use.value);
  // Checked before the cast, which would turn 65537 into 1. Port 0 must not get through either, as
  // an api_port of 0 stands for no status server.
  if (port < 1 || port > 65535) {
    error = "--api-port has a bad port";
    return false;
  }
  options.api_port = uint16_t(port);
  return true;
}

bool AddPool(const OptionUse& use, Options& options, OptionState& state, std::string& error) {
  // Counts the pools of the current source, not the size of options.pools, which also holds the
  // default pool or the file's pools until the first one is added.
  if (state.pools_given == kMaxPools) {
    error = "--url may be given at most " + std::to_string(kMaxPools) + " times";
    return false;
  }
  PoolAddress pool;
  // Parsed before the list is cleared below, so a bad URL does not cost the pools already there.
  // ParseCommandLine starts with a fresh state, so its first -o clears the file's whole list and
  // not just the default pool.
  if (!ParsePoolUrl(use.value, pool, error)) return false;
  // The first -o replaces the default pool; later ones are backups.
  if (state.pools_given == 0) options.pools.clear();
  // The order of the list is the order of preference: the primary first, then the backups as
  // given.
  options.pools.push_back(pool);
  ++state.pools_given;
  // Kept so that AddFingerprint can quote the pool as the user gave it, such as "-o
  // pool.example.com:3333".
  state.last_pool = use.written + " " + use.value;
  return true;
}

bool AddFingerprint(const OptionUse& use, Options& options, OptionState& state,
                    std::string& error) {
  std::array<uint8_t, 32> fingerprint;
  if (!ParseFingerprint(use.value, fingerprint)) {
    error = "--tls-fingerprint must be 64 hex digits";
    return false;
  }
  // A pin belongs to one pool: accepted anywhere else it would either vouch for a
  // certificate it was never meant for or silently pin nothing.
  constexpr const char* kWhere =
      " Give it after the stratum+ssl:// or stratum+tls:// -o of the pool it belongs to";
  // The pin goes to the pool added last. Before the first -o of this source the last pool is not
  // one the user paired with the pin, so it serves just for the message below.
  PoolAddress& pool = options.pools.back();
  if (state.pools_given == 0) {
    error = "--tls-fingerprint comes before any -o: it would pin the default pool " + pool.host +
            ":" + std::to_string(pool.port) + ", which is plain TCP and has no certificate." +
            kWhere;
    return false;
  }
  // Reached once a pool has been given, so last_pool holds text to quote.
  if (!pool.tls) {
    error = "--tls-fingerprint follows " + state.last_pool +
            ": it would pin that pool, which is plain TCP and has no certificate." + kWhere;
    return false;
  }
  // Pins add up instead of replacing each other, so one pool can list several certificates.
  pool.tls_fingerprints.push_back(fingerprint);
  return true;
}

using V = OptionValue;

// The help column is 28 wide: a name with its value that leaves no room for a space before
// it goes on a line of its own (--tls-fingerprint).
constexpr OptionEntry kOptions[] = {
    {"url", 'o', V::kRequired, "host:port", AddPool,
     "pool address; a stratum+tcp:// prefix is accepted\n"
     "and stratum+ssl:// or stratum+tls:// connect\n"
     "over TLS, checking the pool's certificate\n"
     "against the system's trusted roots.\n"
     "Give it up to 8 times: the first is the primary,\n"
     "the others are backups, tried in that order.",
     false},
    {"tls-fingerprint", 0, V::kRequired, "hex", AddFingerprint,
     "for the TLS pool of the -o just before it:\n"
     "trust the certificate whose SHA-256 is <hex>\n"
     "(64 digits) instead; may be repeated",
     false},
    {"user", 'u', V::kRequired, "address", SetText<&Options::user>,
     "the KUV address to be paid at, optionally\n"
     "followed by .<worker> to label this machine",
     false},
    // The default shown is Options::pass.
    {"pass", 'p', V::kRequired, "password", SetText<&Options::pass>,
     "pool password (most pools ignore it; default 'x')", false},
    {"threads", 't', V::kRequired, "n", SetThreads, "mining threads (default: every core but one)",
     false},
    {"cpu-priority", 0, V::kRequired, "idle|normal", SetCpuPriority,
     "idle (default): hashing takes only the CPU that\n"
     "no other program wants; normal: it competes\n"
     "with them as equals",
     false},
    {"pause-on-battery", 0, V::kNone, nullptr, SetFlag<&Options::pause_on_battery, true>,
     "pause hashing while the machine runs on battery,\n"
     "resume on mains power",
     false},
    {"light", 0, V::kNone, nullptr, SetFlag<&Options::full_memory, false>,
     "use the 256 MiB cache instead of the 2 GiB\n"
     "dataset. Roughly four times slower; for machines\n"
     "with under 4 GiB of RAM.",
     false},
    {"large-pages", 0, V::kNone, nullptr, SetFlag<&Options::large_pages, true>,
     "ask for huge pages (needs system configuration;\n"
     "worth about 5% when it works)",
     false},
    {"benchmark", 0, V::kOptional, "secs", SetBenchmark,
     "measure hashrate without connecting to a pool", false},
    {"check", 0, V::kNone, nullptr, SetCheck,
     "with --solo: build one block from the node's\n"
     "current template, ask the node whether it is\n"
     "valid, and exit. Hashes nothing. Answers\n"
     "\"will my block be accepted\" in a second\n"
     "instead of after hours of mining.",
     false},
    {"solo", 0, V::kNone, nullptr, SetFlag<&Options::solo, true>,
     "mine for yourself against your own node, with\n"
     "no pool at all. Needs -u and a running kuvd.",
     false},
    {"rpc", 0, V::kRequired, "host:port", SetRpc,
     "the node RPC address. Left out, the port follows\n"
     "--network: 9554 mainnet, 19554 testnet,\n"
     "29554 regtest.",
     false},
    // The description of these two runs over both lines.
    {"rpcuser", 0, V::kRequired, "name", SetText<&Options::rpc_user>,
     "RPC credentials, as in kuv.conf. Omit both and", false},
    {"rpcpassword", 0, V::kRequired, "s", SetText<&Options::rpc_password>,
     "the miner reads the node .cookie instead.", false},
    {"rpccookie", 0, V::kRequired, "path", SetText<&Options::rpc_cookie>,
     "where that cookie is, if not the default", false},
    {"network", 0, V::kRequired, "net", SetNetwork, "mainnet (default), testnet or regtest", false},
    {"zmq", 0, V::kRequired, "endpoint", SetZmq,
     "with --solo: the node's hashblock publisher, e.g.\n"
     "tcp://127.0.0.1:28332; new blocks reach the\n"
     "workers at once",
     false},
    // Listed in the manual page's configuration-file section, not in --help: a command line
    // cannot give it.
    {"zmq-remote", 0, V::kRequired, "endpoint", SetZmqRemote, nullptr, false},
    {"blocks", 0, V::kRequired, "n", SetBlocks,
     "exit once n blocks have been accepted. Meant for\n"
     "testing on regtest; without it the miner runs\n"
     "until stopped, which is what mining is.",
     false},
    {"api-port", 0, V::kRequired, "port", SetApiPort,
     "serve a status page, a JSON API and Prometheus\n"
     "metrics at http://127.0.0.1:<port>/",
     false},
    {"api-host", 0, V::kRequired, "addr", SetText<&Options::api_host>,
     "listen on this address instead of 127.0.0.1;\n"
     "one other machines can reach needs a token",
     false},
    {"api-token", 0, V::kRequired, "token", SetText<&Options::api_token>,
     "require \"Authorization: Bearer <token>\"; the\n"
     "KUV_MINER_API_TOKEN variable is better, as it\n"
     "does not show in the process list",
     false},
    {"config", 0, V::kRequired, "path", SetText<&Options::config_path>,
     "read options from this file, one per line as\n"
     "'key = value' (e.g. 'threads = 7'); options on\n"
     "the command line win. SIGHUP reads it again.",
     false},
    {"self-test", 0, V::kNone, nullptr, SetFlag<&Options::self_test, true>,
     "verify SHA-256, byte order, targets and RandomX\n"
     "against known vectors, then exit",
     false},
    {"colour", 0, V::kNone, nullptr, SetColour<ColourChoice::kAlways>,
     "colour even into a file or pipe; by default\n"
     "only a terminal gets it, unless NO_COLOR is set",
     false},
    {"no-colour", 0, V::kNone, nullptr, SetColour<ColourChoice::kNever>,
     "plain output, for logs and pipes", false},
    {"no-color", 0, V::kNone, nullptr, SetColour<ColourChoice::kNever>, nullptr, false},
    {"version", 0, V::kNone, nullptr, SetVersion, "print the version and exit", true},
    {"help", 'h', V::kNone, nullptr, SetHelp, "this text", true},
};

// The entry an argument names: "--name", or "-x" for a short name. Nothing else matches,
// "--url=h:1" and "-ot" included.
const OptionEntry* FindArgument(const std::string& arg) {
  // The length test leaves a bare "--" unmatched, as an empty name would name nothing.
  if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) return FindOption(arg.substr(2));
  // Entries without a short name hold 0 there, which the second character of an argument cannot
  // be, since a C string ends at its first NUL.
  if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
    for (const OptionEntry& entry : kOptions) {
      if (entry.short_name == arg[1]) return &entry;
    }
  }
  return nullptr;
}

// One entry of the OPTIONS section: the names at the left, the description from the help
// column on.
std::string UsageEntry(const OptionEntry& entry) {
  // Both forms are eight characters wide, so the long names line up whether or not there is a
  // short one.
  std::string names = entry.short_name != 0 ? std::string("    -") + entry.short_name + ", "
                                            : std::string("        ");
  names += std::string("--") + entry.name;
  if (entry.value == OptionValue::kRequired) names += std::string(" <") + entry.value_name + ">";
  if (entry.value == OptionValue::kOptional) names += std::string(" [") + entry.value_name + "]";
  // The comparison is strict so that at least one space is left: "    -o, --url <host:port>" is 25
  // wide and gets 3 spaces, while --tls-fingerprint with its value is 31 wide and its description
  // starts on the next line.
  std::string text = names.size() < kHelpColumn
                         ? names + std::string(kHelpColumn - names.size(), ' ')
                         : names + "\n" + std::string(kHelpColumn, ' ');
  // Line breaks in the description are followed by the indent, so table texts are written without
  // it. The text must not be null; PrintUsage leaves out entries that have none.
  for (const char* c = entry.help; *c != 0; ++c) {
    text += *c;
    if (*c == '\n') text += std::string(kHelpColumn, ' ');
  }
  return text + "\n";
}

}  // namespace

// The table has static storage, so the span and the entry pointers from FindOption stay valid for
// the whole run.
std::span<const OptionEntry> OptionTable() { return kOptions; }

// Takes the long name without dashes and matches it exactly, case included. Null means there is no
// such option, and callers have to test for it.
const OptionEntry* FindOption(const std::string& name) {
  for (const OptionEntry& entry : kOptions) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// Text without a scheme is taken as plain TCP. `pool` is written at the very end, so it keeps its
// value on failure.
bool ParsePoolUrl(const std::string& text, PoolAddress& pool, std::string& error) {
  std::string rest = text;
  bool tls = false;
  const size_t separator = text.find("://");
  if (separator != std::string::npos) {
    std::string scheme = text.substr(0, separator);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (scheme == "stratum+ssl" || scheme == "stratum+tls") {
      tls = true;
    } else if (scheme != "stratum+tcp") {
      error = "--url scheme '" + text.substr(0, separator + 3) +
              "' is not supported: use stratum+tcp://, stratum+ssl:// or stratum+tls://";
      return false;
    }
    // Removes the scheme together with its "://", so what remains is host:port and the colon of
    // the scheme cannot be mistaken for the port's.
    rest.erase(0, separator + 3);
  }
  PoolAddress parsed;
  if (!SplitHostPort(rest, "--url", parsed.host, parsed.port, error)) return false;
  parsed.tls = tls;
  pool = parsed;
  return true;
}

// Applies arguments from left to right and stops at the first error, leaving in `options` whatever
// came before it. `given`, when not null, receives the long name of each option met, which lets
// SecretOptionsOnCommandLine learn the names even from a command line that fails later.
bool ParseCommandLine(int argc, const char* const* argv, Options& options, std::string& error,
                      std::vector<std::string>* given) {
  // Fresh for each call, so the pool count starts at 0 even when `options` already holds a file's
  // pools.
  OptionState state;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const OptionEntry* entry = FindArgument(arg);
    if (entry == nullptr) {
      error = "unknown option '" + arg + "' (try --help)";
      return false;
    }
    OptionUse use{arg, "", false, true};
    if (entry->value == OptionValue::kRequired) {
      if (i + 1 >= argc) {
        error = std::string("--") + entry->name + " needs a value";
        return false;
      }
      // A required value is taken whatever it looks like: in "-p -x" the password is "-x".
      // Advancing the index keeps the value from being read as an option.
      use.value = argv[++i];
      use.has_value = true;
    } else if (entry->value == OptionValue::kOptional && i + 1 < argc && argv[i + 1][0] != '-') {
      // An optional value is taken unless it starts with a dash: "--benchmark 60" consumes the 60,
      // while in "--benchmark --light" the second argument stays an option.
      use.value = argv[++i];
      use.has_value = true;
    }
    // Recorded before the setter runs, so an option whose value is refused is listed too, and
    // under its long name even when given as "-u".
    if (given != nullptr) given->push_back(entry->name);
    if (!entry->apply(use, options, state, error)) return false;
    // Returns without FinishOptions, so the RPC port is not adjusted to the network in this case.
    if (entry->ends_parsing) return true;
  }
  FinishOptions(options);
  return true;
}

// The entry point for sources other than the command line. The caller keeps one `state` across all
// settings of a source, since the pool limit and the pairing of pins with pools depend on it.
bool ApplyOption(const std::string& name, const std::string& value, Options& options,
                 OptionState& state, std::string& error) {
  const OptionEntry* entry = FindOption(name);
  if (entry == nullptr) {
    error = "unknown option '" + name + "'";
    return false;
  }
  // A switch is turned on by an empty value here; ValueFor has already translated the file's
  // "true" to that and dropped "false".
  if (entry->value == OptionValue::kNone && !value.empty()) {
    error = "--" + name + " takes no value";
    return false;
  }
  // A required value counts as present even when empty. An optional one counts if there is text,
  // so `benchmark = true`, which arrives empty, keeps the current duration.
  const bool has_value = entry->value == OptionValue::kRequired || !value.empty();
  // The dashes are put back so that messages quoting the option read as they do for the command
  // line.
  return entry->apply(OptionUse{"--" + name, value, has_value, false}, options, state, error);
}

// Depends on the network and on whether --rpc was given, so it must follow the last option.
// LoadOptions parses the command line after applying the file, so a network set in the file counts
// here as well. Running it again just derives the port anew.
void FinishOptions(Options& options) {
  if (options.rpc_port_given) return;
  if (options.network == "testnet") {
    options.rpc_port = 19554;
  } else if (options.network == "regtest") {
    options.rpc_port = 29554;
  } else {
    options.rpc_port = 9554;
  }
}

void ReadEnvironment(Options& options) {
  if (options.api_token.empty()) {
    if (const char* token = std::getenv("KUV_MINER_API_TOKEN")) options.api_token = token;
  }
  // An empty NO_COLOR counts as unset.
  if (options.colour == ColourChoice::kAuto) {
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color != nullptr && *no_color != 0) options.colour = ColourChoice::kNever;
  }
  options.probe_interval_seconds = ProbeIntervalFromText(std::getenv("KUV_MINER_PROBE_SECONDS"));
  const char* trace = std::getenv("KUV_MINER_SHARE_TRACE");
  options.share_trace_path = trace != nullptr ? trace : "";
  options.suspend_grace_seconds =
      SuspendGraceFromText(std::getenv("KUV_MINER_SUSPEND_GRACE_SECONDS"));
  options.silence_limit_seconds = SilenceLimitFromText(std::getenv("KUV_MINER_SILENCE_SECONDS"));
  options.api_retry_seconds = PositiveIntegerOr(std::getenv("KUV_MINER_API_RETRY_SECONDS"), 30);
  const char* power_supply_dir = std::getenv("KUV_MINER_POWER_SUPPLY_DIR");
  if (power_supply_dir != nullptr && *power_supply_dir != 0)
    options.power_supply_dir = power_supply_dir;
}

// Returns the complaint, or "" when there is nothing to object to: no status server, a token set,
// or a host other machines cannot reach. It has to run after ReadEnvironment, which may supply the
// token.
std::string UnguardedStatusServer(const Options& options) {
  if (options.api_port == 0 || !options.api_token.empty() ||
      !ReachableFromOtherMachines(options.api_host)) {
    return "";
  }
  return "--api-host " + options.api_host +
         " can be reached from other machines; set an access token with --api-token or "
         "KUV_MINER_API_TOKEN";
}

std::string UnconfirmedRemoteZmq(const Options& options) {
  const std::string& endpoint = options.zmq_endpoint;
  // The confirmation is compared as text, so two spellings of the same machine do not match. A
  // local endpoint needs none.
  if (endpoint.empty() || ZmqEndpointIsLocal(endpoint) || options.zmq_remote == endpoint) return "";
  const std::string confirmation = "zmq-remote = " + endpoint;
  // A confirmation that names some other endpoint gets its own message, since the line exists but
  // differs, perhaps after --zmq was changed.
  if (!options.zmq_remote.empty()) {
    return "zmq-remote = " + options.zmq_remote + " does not name the --zmq endpoint " + endpoint +
           "; it must be the same text exactly ('" + confirmation + "')";
  }
  return "--zmq " + endpoint +
         " is not on this machine. A ZeroMQ publisher can make the miner hold any amount of "
         "memory, so one elsewhere is trusted as the node is: if it is, confirm it with the "
         "line '" +
         confirmation + "' in the configuration file";
}

// Reports the first problem found, paired with the name of the setting to correct. The two
// exposure checks come first and apply in every mode.
std::optional<ConfigProblem> CheckRunnable(const Options& options) {
  const std::string unguarded = UnguardedStatusServer(options);
  if (!unguarded.empty()) return ConfigProblem{"api-host", unguarded};
  const std::string unconfirmed = UnconfirmedRemoteZmq(options);
  if (!unconfirmed.empty()) return ConfigProblem{"zmq-remote", unconfirmed};
  // Modes that pay no one need no address. --check is not among them, so it requires a user as
  // mining does.
  const bool mining = !options.help && !options.version && !options.self_test && !options.benchmark;
  if (mining && options.user.empty()) return ConfigProblem{"user", "no payout address"};
  return std::nullopt;
}

void PrintUsage() {
  std::string text = std::string("kuv-miner ") + kVersion + kUsageHead;
  for (const OptionEntry& entry : kOptions) {
    // Entries with a null description are accepted options that the help leaves out, such as the
    // second spelling of --no-colour.
    if (entry.help != nullptr) text += UsageEntry(entry);
  }
  // Written as plain bytes, so a "%" in an option's description prints as it is. The tail goes
  // through printf instead, which is why its percent sign is doubled.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::printf(kUsageTailFormat, kExamplePoolHost);
  std::fflush(stdout);
}

}  // namespace kuv
