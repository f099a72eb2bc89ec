#include "app/options.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/pool_driver.h"
#include "app/solo_driver.h"
#include "base/clock.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/numbers.h"
#include "engine/huge_pages.h"
#include "engine/randomx_engine.h"
#include "mining/shared_state.h"
#include "solo/hashblock_subscriber.h"
#include "status/status_report.h"
#include "status/status_server.h"
#include "tools/benchmark.h"
#include "tools/self_test.h"

namespace kuv {

std::atomic<bool>* g_running = nullptr;

namespace {

constexpr const char* kExamplePoolHost = "pool.example.com";
constexpr int kMaxPools = 8;

// Written through printf: "%%" shows as "%"; the two %s are the default password and
// the example pool host.
constexpr const char* kUsageFormat =
    "kuv-miner 1.0.0 -- the reference CPU miner for KUV Coin\n"
    "\n"
    "USAGE\n"
    "    kuv-miner -o <pool> -u <your KUV address>[.<worker>]\n"
    "\n"
    "OPTIONS\n"
    "    -o, --url <host:port>   pool address; a stratum+tcp:// prefix is accepted\n"
    "                            and stratum+ssl:// or stratum+tls:// connect\n"
    "                            over TLS, checking the pool's certificate\n"
    "                            against the system's trusted roots.\n"
    "                            Give it up to 8 times: the first is the primary,\n"
    "                            the others are backups, tried in that order.\n"
    "        --tls-fingerprint <hex>\n"
    "                            for the TLS pool of the -o just before it:\n"
    "                            trust the certificate whose SHA-256 is <hex>\n"
    "                            (64 digits) instead; may be repeated\n"
    "    -u, --user <address>    the KUV address to be paid at, optionally\n"
    "                            followed by .<worker> to label this machine\n"
    "    -p, --pass <password>   pool password (most pools ignore it; default '%s')\n"
    "    -t, --threads <n>       mining threads (default: every core but one)\n"
    "        --light             use the 256 MiB cache instead of the 2 GiB\n"
    "                            dataset. Roughly four times slower; for machines\n"
    "                            with under 4 GiB of RAM.\n"
    "        --large-pages       ask for huge pages (needs system configuration;\n"
    "                            worth about 5%% when it works)\n"
    "        --benchmark [secs]  measure hashrate without connecting to a pool\n"
    "        --check             with --solo: build one block from the node's\n"
    "                            current template, ask the node whether it is\n"
    "                            valid, and exit. Hashes nothing. Answers\n"
    "                            \"will my block be accepted\" in a second\n"
    "                            instead of after hours of mining.\n"
    "        --solo              mine for yourself against your own node, with\n"
    "                            no pool at all. Needs -u and a running kuvd.\n"
    "        --rpc <host:port>   the node RPC address. Left out, the port follows\n"
    "                            --network: 9554 mainnet, 19554 testnet,\n"
    "                            29554 regtest.\n"
    "        --rpcuser <name>    RPC credentials, as in kuv.conf. Omit both and\n"
    "        --rpcpassword <s>   the miner reads the node .cookie instead.\n"
    "        --rpccookie <path>  where that cookie is, if not the default\n"
    "        --network <net>     mainnet (default), testnet or regtest\n"
    "        --zmq <endpoint>    with --solo: the node's hashblock publisher, e.g.\n"
    "                            tcp://127.0.0.1:28332; new blocks reach the\n"
    "                            workers at once\n"
    "        --blocks <n>        exit once n blocks have been accepted. Meant for\n"
    "                            testing on regtest; without it the miner runs\n"
    "                            until stopped, which is what mining is.\n"
    "        --api-port <port>   serve a status page, a JSON API and Prometheus\n"
    "                            metrics at http://127.0.0.1:<port>/\n"
    "        --api-host <addr>   listen on this address instead of 127.0.0.1;\n"
    "                            one other machines can reach needs a token\n"
    "        --api-token <token> require \"Authorization: Bearer <token>\"; the\n"
    "                            KUV_MINER_API_TOKEN variable is better, as it\n"
    "                            does not show in the process list\n"
    "        --self-test         verify SHA-256, byte order, targets and RandomX\n"
    "                            against known vectors, then exit\n"
    "        --no-colour         plain output, for logs and pipes\n"
    "        --version           print the version and exit\n"
    "    -h, --help              this text\n"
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
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos) {
    error = std::string(name) + " must be host:port";
    return false;
  }
  const long long number = ReadNumber(value.substr(colon + 1));
  if (number < 1 || number > 65535) {
    error = std::string(name) + " has a bad port";
    return false;
  }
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
  if (digits.size() != 64 || !TryParseHex(digits, bytes)) return false;
  std::copy(bytes.begin(), bytes.end(), fingerprint.begin());
  return true;
}

}  // namespace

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
    rest.erase(0, separator + 3);
  }
  PoolAddress parsed;
  if (!SplitHostPort(rest, "--url", parsed.host, parsed.port, error)) return false;
  parsed.tls = tls;
  pool = parsed;
  return true;
}

bool ParseCommandLine(int argc, const char* const* argv, Options& options, std::string& error) {
  int urls_given = 0;
  // The latest -o as typed, for naming the pool a misplaced --tls-fingerprint would pin.
  std::string last_url;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument, whatever it looks like, as the value of `long_name`.
    auto value = [&](const char* long_name, std::string& out) {
      if (i + 1 >= argc) {
        error = std::string(long_name) + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string text;

    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return true;
    } else if (arg == "--version") {
      options.version = true;
      return true;
    } else if (arg == "--self-test") {
      options.self_test = true;
    } else if (arg == "--solo") {
      options.solo = true;
    } else if (arg == "--check") {
      options.solo = true;
      options.check = true;
    } else if (arg == "--blocks") {
      if (!value("--blocks", text)) return false;
      options.blocks = ReadNumber(text);
      if (options.blocks < 1) {
        error = "--blocks needs a positive number";
        return false;
      }
    } else if (arg == "--rpc") {
      if (!value("--rpc", text)) return false;
      if (!SplitHostPort(text, "--rpc", options.rpc_host, options.rpc_port, error)) return false;
      options.rpc_port_given = true;
    } else if (arg == "--rpcuser") {
      if (!value("--rpcuser", options.rpc_user)) return false;
    } else if (arg == "--rpcpassword") {
      if (!value("--rpcpassword", options.rpc_password)) return false;
    } else if (arg == "--rpccookie") {
      if (!value("--rpccookie", options.rpc_cookie)) return false;
    } else if (arg == "--network") {
      if (!value("--network", text)) return false;
      if (text != "mainnet" && text != "testnet" && text != "regtest") {
        error = "--network must be mainnet, testnet or regtest";
        return false;
      }
      options.network = text;
    } else if (arg == "--zmq") {
      if (!value("--zmq", options.zmq_endpoint)) return false;
      std::string reason;
      if (!CheckZmqEndpoint(options.zmq_endpoint, reason)) {
        error = "--zmq endpoint '" + options.zmq_endpoint + "' is not usable: " + reason +
                " (expected something like tcp://127.0.0.1:28332)";
        return false;
      }
    } else if (arg == "--light") {
      options.full_memory = false;
    } else if (arg == "--large-pages") {
      options.large_pages = true;
    } else if (arg == "--no-colour" || arg == "--no-color") {
      colour_enabled = false;
    } else if (arg == "--benchmark") {
      options.benchmark = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        const int seconds = ReadInt(argv[++i]);
        options.benchmark_seconds = seconds < 1 ? 30 : seconds;
      }
    } else if (arg == "-o" || arg == "--url") {
      if (!value("--url", text)) return false;
      if (urls_given == kMaxPools) {
        error = "--url may be given at most " + std::to_string(kMaxPools) + " times";
        return false;
      }
      PoolAddress pool;
      if (!ParsePoolUrl(text, pool, error)) return false;
      // The first -o replaces the default pool; later ones are backups.
      if (urls_given == 0) options.pools.clear();
      options.pools.push_back(pool);
      ++urls_given;
      last_url = arg + " " + text;
    } else if (arg == "--tls-fingerprint") {
      if (!value("--tls-fingerprint", text)) return false;
      std::array<uint8_t, 32> fingerprint;
      if (!ParseFingerprint(text, fingerprint)) {
        error = "--tls-fingerprint must be 64 hex digits";
        return false;
      }
      // A pin belongs to one pool: accepted anywhere else it would either vouch for a
      // certificate it was never meant for or silently pin nothing.
      constexpr const char* kWhere =
          " Give it after the stratum+ssl:// or stratum+tls:// -o of the pool it belongs to";
      PoolAddress& pool = options.pools.back();
      if (urls_given == 0) {
        error = "--tls-fingerprint comes before any -o: it would pin the default pool " +
                pool.host + ":" + std::to_string(pool.port) +
                ", which is plain TCP and has no certificate." + kWhere;
        return false;
      }
      if (!pool.tls) {
        error = "--tls-fingerprint follows " + last_url +
                ": it would pin that pool, which is plain TCP and has no certificate." + kWhere;
        return false;
      }
      pool.tls_fingerprints.push_back(fingerprint);
    } else if (arg == "--api-port") {
      if (!value("--api-port", text)) return false;
      const long long port = ReadNumber(text);
      if (port < 1 || port > 65535) {
        error = "--api-port has a bad port";
        return false;
      }
      options.api_port = uint16_t(port);
    } else if (arg == "--api-host") {
      if (!value("--api-host", options.api_host)) return false;
    } else if (arg == "--api-token") {
      if (!value("--api-token", options.api_token)) return false;
    } else if (arg == "-u" || arg == "--user") {
      if (!value("--user", options.user)) return false;
    } else if (arg == "-p" || arg == "--pass") {
      if (!value("--pass", options.pass)) return false;
    } else if (arg == "-t" || arg == "--threads") {
      if (!value("--threads", text)) return false;
      options.threads = ReadInt(text);
      if (options.threads < 1) {
        error = "--threads must be at least 1";
        return false;
      }
    } else {
      error = "unknown option '" + arg + "' (try --help)";
      return false;
    }
  }

  if (!options.rpc_port_given) {
    if (options.network == "testnet") {
      options.rpc_port = 19554;
    } else if (options.network == "regtest") {
      options.rpc_port = 29554;
    } else {
      options.rpc_port = 9554;
    }
  }
  return true;
}

void PrintUsage() {
  std::printf(kUsageFormat, Options().pass.c_str(), kExamplePoolHost);
  std::fflush(stdout);
}

int DefaultThreadCount(unsigned hardware_threads) {
  return int(std::max(hardware_threads, 2u) - 1);
}

void OnSignal(int) {
  if (g_running != nullptr) g_running->store(false);
}

int Run(int argc, const char* const* argv) {
  const int64_t start_ms = SteadyMilliseconds();
  Options options;
  std::string error;
  if (!ParseCommandLine(argc, argv, options, error)) {
    std::fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    PrintUsage();
    return 0;
  }
  if (options.version) {
    std::printf("kuv-miner 1.0.0\n");
    std::fflush(stdout);
    return 0;
  }
  if (options.api_port != 0) {
    if (options.api_token.empty()) {
      const char* token = std::getenv("KUV_MINER_API_TOKEN");
      if (token != nullptr) options.api_token = token;
    }
    if (options.api_token.empty() && ReachableFromOtherMachines(options.api_host)) {
      std::fprintf(stderr,
                   "error: --api-host %s can be reached from other machines; set an access "
                   "token with --api-token or KUV_MINER_API_TOKEN\n",
                   options.api_host.c_str());
      return 2;
    }
  }

  std::printf("%s kuv-miner 1.0.0 -- RandomX CPU miner for KUV Coin%s\n\n", Colour(kBold),
              Colour(kReset));
  std::fflush(stdout);

  if (options.self_test) return SelfTest() ? 0 : 1;

  const unsigned hardware_threads = std::thread::hardware_concurrency();
  const int cores = hardware_threads == 0 ? 1 : int(hardware_threads);
  if (options.threads == 0) options.threads = DefaultThreadCount(hardware_threads);

  if (options.benchmark) {
    return Benchmark(options.threads, options.full_memory, options.large_pages,
                     options.benchmark_seconds);
  }

  if (options.user.empty()) {
    std::fprintf(stderr,
                 "error: no payout address.\n"
                 "       Pass -u <your KUV address>. Without it the pool has no way\n"
                 "       to pay you, and will refuse the connection.\n");
    return 2;
  }

  // Declared before the engine so that the engine (whose VMs the workers used) goes first;
  // the modes join their workers before they return.
  SharedState shared;
  shared.running = true;
  shared.difficulty = 1.0;
  shared.SetThreadCount(options.threads);

  // The handler stays installed after Run returns, so it must not see a dead flag.
  struct RunningFlagGuard {
    explicit RunningFlagGuard(std::atomic<bool>* flag) { g_running = flag; }
    ~RunningFlagGuard() { g_running = nullptr; }
  } running_flag_guard(&shared.running);

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The proposal check hashes nothing, so it needs no dataset.
  if (options.check) options.full_memory = false;

  // The workers wait for the dataset anyway, so every core builds it, whatever -t says.
  RandomXEngine engine;
  if (!engine.Allocate(cores, options.full_memory, options.large_pages, error)) {
    LogLine(Colour(kRed), "error", error);
    return 1;
  }
  if (options.full_memory) {
    const std::string hint = DatasetHugePageHint(options.large_pages, engine.large_pages);
    if (!hint.empty()) LogLine(Colour(kCyan), "miner", hint);
  }

  // Declared after the state and the engine, so it stops serving before they go.
  StatusRecord status;
  StatusServer server(shared, status,
                      StatusIdentity{"1.0.0", options.solo, options.threads, engine.ModeText(),
                                     start_ms, [&engine] { return engine.HugePages(); }});
  if (options.api_port != 0 && !options.check) {
    if (!server.Start(StatusServerSettings{options.api_host, options.api_port, options.api_token},
                      error)) {
      LogLine(Colour(kRed), "error", error);
      return 1;
    }
    const bool v6 = options.api_host.find(':') != std::string::npos;
    LogLine(Colour(kCyan), "miner",
            "api      http://" + (v6 ? "[" + options.api_host + "]" : options.api_host) + ":" +
                std::to_string(options.api_port) + "/" +
                (options.api_token.empty() ? "" : " (token required)"));
  }

  if (options.solo) return RunSolo(options, engine, shared, cores, status);
  RunPool(options, engine, shared, cores, status);
  return 0;
}

}  // namespace kuv
