/*
 * Checks how arguments, single key and value settings, and environment variables turn into an
 * Options record, and which message each bad input gives. Most tests are tables: a row holds the
 * input and a function that edits the expected record, and both records are compared through
 * Describe, so a side effect on an unrelated field fails too. The later tests use the same parser
 * to prepare input for the checks on finished options and to compare it with ApplyOption. The
 * environment tests change variables of the whole process and restore them afterwards.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/log.h"
#include "describe_options.h"

namespace kuv {
namespace {

// "AB:AB:...:AB", 32 pairs: the form certificate tools print.
std::string ColonPairs(const std::string& pair) {
  // The first pair is already in place, so the loop adds 31 more: 64 hex digits and 31 colons, 95
  // characters.
  std::string text = pair;
  for (int i = 1; i < 32; ++i) text += ":" + pair;
  return text;
}

// Result of one parse. The error is kept on success too, so tests can require it to stay empty.
struct Parsed {
  bool ok;
  Options options;
  std::string error;
};

// Runs the real parser on args behind a program name, since parsing starts at argv[1]. The strings
// are owned by the parameter, which outlives the pointers in argv.
Parsed Parse(std::vector<std::string> args) {
  std::vector<const char*> argv{"kuv-miner"};
  for (const auto& a : args) argv.push_back(a.c_str());
  Parsed parsed;
  parsed.ok = ParseCommandLine(int(argv.size()), argv.data(), parsed.options, parsed.error);
  return parsed;
}

// Sets the process-wide colour switch to a known value before each test and puts it back
// afterwards. Because it starts as true, a parser that turned it off directly would be caught by
// the tests that check it.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { colour_enabled = true; }
  void TearDown() override { colour_enabled = true; }
};

TEST_F(CommandLine, DefaultsWithNoArguments) {
  const Parsed parsed = Parse({});
  ASSERT_TRUE(parsed.ok);
  // An empty pool list would make the indexing below undefined, so this has to stop the test.
  ASSERT_EQ(parsed.options.pools.size(), 1u);
  EXPECT_EQ(parsed.options.pools[0].host, "127.0.0.1");
  EXPECT_EQ(parsed.options.pools[0].port, 3333);
  EXPECT_FALSE(parsed.options.pools[0].tls);
  EXPECT_TRUE(parsed.options.pools[0].tls_fingerprints.empty());
  EXPECT_EQ(parsed.options.pass, "x");
  // Zero means that no count was given. It cannot be confused with a request, because -t 0 is
  // refused.
  EXPECT_EQ(parsed.options.threads, 0);
  EXPECT_TRUE(parsed.options.full_memory);
  EXPECT_EQ(parsed.options.benchmark_seconds, 30);
  EXPECT_EQ(parsed.options.rpc_host, "127.0.0.1");
  // This is mainnet's port; testnet and regtest bring their own, 19554 and 29554, unless --rpc
  // names one.
  EXPECT_EQ(parsed.options.rpc_port, 9554);
  EXPECT_EQ(parsed.options.network, "mainnet");
  EXPECT_EQ(parsed.options.poll_seconds, 5);
  EXPECT_EQ(parsed.options.blocks, 0);
  EXPECT_EQ(parsed.options.colour, ColourChoice::kAuto);
  EXPECT_TRUE(colour_enabled);
}

// Each row states just the difference from a default record. An option that changes anything else
// described by Describe fails, as does one that sets nothing.
TEST_F(CommandLine, EachOptionSetsItsFields) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(Options&)> want;  // applied to the defaults
  };
  // 5000000000 is above 4294967295, so the blocks row fails if the value passes through 32 bits. A
  // benchmark length of 0 or one that is no number leaves the default 30 seconds, but the word is
  // still used up as the value; only an argument that starts with a dash is left for the next
  // option.
  const Case kCases[] = {
      {"self-test", {"--self-test"}, [](Options& o) { o.self_test = true; }},
      {"solo", {"--solo"}, [](Options& o) { o.solo = true; }},
      {"check implies solo", {"--check"}, [](Options& o) { o.solo = o.check = true; }},
      {"blocks", {"--blocks", "3"}, [](Options& o) { o.blocks = 3; }},
      {"blocks is 64-bit", {"--blocks", "5000000000"}, [](Options& o) { o.blocks = 5000000000; }},
      {"rpc",
       {"--rpc", "node.lan:8000"},
       [](Options& o) { o.rpc_host = "node.lan", o.rpc_port = 8000, o.rpc_port_given = true; }},
      {"rpc keeps a scheme in the host",
       {"--rpc", "http://n:7"},
       [](Options& o) { o.rpc_host = "http://n", o.rpc_port = 7, o.rpc_port_given = true; }},
      {"rpc empty host",
       {"--rpc", ":65535"},
       [](Options& o) { o.rpc_host = "", o.rpc_port = 65535, o.rpc_port_given = true; }},
      {"rpcuser", {"--rpcuser", "alice"}, [](Options& o) { o.rpc_user = "alice"; }},
      {"rpcpassword", {"--rpcpassword", "s3"}, [](Options& o) { o.rpc_password = "s3"; }},
      {"rpccookie", {"--rpccookie", "/tmp/c"}, [](Options& o) { o.rpc_cookie = "/tmp/c"; }},
      {"network mainnet", {"--network", "mainnet"}, [](Options&) {}},
      {"network testnet sets its port",
       {"--network", "testnet"},
       [](Options& o) { o.network = "testnet", o.rpc_port = 19554; }},
      {"network regtest sets its port",
       {"--network", "regtest"},
       [](Options& o) { o.network = "regtest", o.rpc_port = 29554; }},
      {"explicit rpc port wins over network",
       {"--network", "regtest", "--rpc", "h:1234"},
       [](Options& o) {
         // rpc_port_given records that the port was the user's choice. Without it the network's
         // default, 29554 here, would replace 1234.
         o.network = "regtest", o.rpc_host = "h", o.rpc_port = 1234, o.rpc_port_given = true;
       }},
      {"explicit rpc port wins in either order",
       {"--rpc", "h:1234", "--network", "testnet"},
       [](Options& o) {
         // The same result as in the row above with the options swapped, so the network must not
         // overwrite the port at the moment it is read or later.
         o.network = "testnet", o.rpc_host = "h", o.rpc_port = 1234, o.rpc_port_given = true;
       }},
      {"zmq",
       {"--zmq", "tcp://127.0.0.1:28332"},
       [](Options& o) { o.zmq_endpoint = "tcp://127.0.0.1:28332"; }},
      {"light", {"--light"}, [](Options& o) { o.full_memory = false; }},
      {"cpu priority normal",
       {"--cpu-priority", "normal"},
       [](Options& o) { o.cpu_priority = CpuPriority::kNormal; }},
      {"cpu priority idle", {"--cpu-priority", "idle"}, [](Options&) {}},
      {"pause on battery", {"--pause-on-battery"}, [](Options& o) { o.pause_on_battery = true; }},
      {"large pages", {"--large-pages"}, [](Options& o) { o.large_pages = true; }},
      {"benchmark alone", {"--benchmark"}, [](Options& o) { o.benchmark = true; }},
      {"benchmark 60",
       {"--benchmark", "60"},
       [](Options& o) { o.benchmark = true, o.benchmark_seconds = 60; }},
      {"benchmark 0 means 30", {"--benchmark", "0"}, [](Options& o) { o.benchmark = true; }},
      {"benchmark consumes a word",
       {"--benchmark", "soon"},
       [](Options& o) { o.benchmark = true; }},
      {"benchmark leaves a dash argument",
       {"--benchmark", "-t", "2"},
       [](Options& o) { o.benchmark = true, o.threads = 2; }},
      {"url",
       {"--url", "pool.lan:4444"},
       [](Options& o) {
         o.pools = {{"pool.lan", 4444}};
       }},
      {"url short form",
       {"-o", "h:1"},
       [](Options& o) {
         o.pools = {{"h", 1}};
       }},
      {"url strips the stratum scheme",
       {"-o", "stratum+tcp://h:3333"},
       [](Options& o) {
         o.pools = {{"h", 3333}};
       }},
      {"url strips the scheme once",
       {"-o", "stratum+tcp://y://h:9"},
       [](Options& o) {
         o.pools = {{"y://h", 9}};
       }},
      {"url ssl scheme is TLS",
       {"-o", "stratum+ssl://pool.lan:443"},
       [](Options& o) {
         // The third value is the TLS flag. It comes from the scheme alone: the port 443 has no
         // say in it.
         o.pools = {{"pool.lan", 443, true}};
       }},
      {"url tls scheme is TLS",
       {"-o", "stratum+tls://h:3334"},
       [](Options& o) {
         o.pools = {{"h", 3334, true}};
       }},
      {"url scheme in any case",
       {"-o", "Stratum+SSL://h:3334"},
       [](Options& o) {
         o.pools = {{"h", 3334, true}};
       }},
      {"each pool has its own scheme",
       {"-o", "stratum+ssl://h:1", "-o", "stratum+tcp://h:2", "-o", "h:3"},
       [](Options& o) {
         // The flag is decided anew for each pool; a TLS pool does not make the ones after it TLS.
         o.pools = {{"h", 1, true}, {"h", 2, false}, {"h", 3, false}};
       }},
      {"fingerprint plain lower case",
       {"-o", "stratum+ssl://h:1", "--tls-fingerprint", std::string(62, '0') + "af"},
       [](Options& o) {
         // The inner braces make one pin of 32 zero bytes. Its text is 62 zeros and "af", so only
         // the last byte, index 31, differs from zero.
         o.pools = {{"h", 1, true, {{}}}};
         o.pools[0].tls_fingerprints[0][31] = 0xaf;
       }},
      {"fingerprints with colons, upper case, repeated",
       {"--url", "stratum+tls://h:1", "--tls-fingerprint", ColonPairs("AB"), "--tls-fingerprint",
        std::string(64, 'F')},
       [](Options& o) {
         // Both spellings of a fingerprint, with and without colons, end as the same 32 raw bytes,
         // and a repeated option adds a pin instead of replacing the one before.
         o.pools = {{"h", 1, true, {{}, {}}}};
         o.pools[0].tls_fingerprints[0].fill(0xab);
         o.pools[0].tls_fingerprints[1].fill(0xff);
       }},
      {"each pin belongs to the -o before it",
       {"-o", "stratum+ssl://a:1", "--tls-fingerprint", std::string(64, 'a'), "-o",
        "stratum+ssl://b:2", "-o", "c:3", "-o", "stratum+tls://d:4", "--tls-fingerprint",
        std::string(64, 'd'), "--tls-fingerprint", std::string(64, 'a')},
       [](Options& o) {
         // Pins go to the latest pool at the point where they appear: one for a, none for b or c,
         // and two for d in the order given. The index 3 below is d.
         o.pools = {{"a", 1, true, {{}}}, {"b", 2, true}, {"c", 3}, {"d", 4, true, {{}, {}}}};
         o.pools[0].tls_fingerprints[0].fill(0xaa);
         o.pools[3].tls_fingerprints[0].fill(0xdd);
         o.pools[3].tls_fingerprints[1].fill(0xaa);
       }},
      {"url splits at the last colon",
       {"-o", "a:b:5"},
       [](Options& o) {
         // Splitting at the last colon leaves the earlier one in the host, so "a:b:5" is host a:b
         // and port 5.
         o.pools = {{"a:b", 5}};
       }},
      {"url port with trailing text",
       {"-o", "h:80abc"},
       [](Options& o) {
         // Reading the port stops at the first character that is no digit, so text after a valid
         // number is ignored here, just as it is for "4x" threads.
         o.pools = {{"h", 80}};
       }},
      {"backups follow the primary in order",
       {"-o", "a:1", "--url", "stratum+tcp://b:2", "-o", "a:1"},
       [](Options& o) {
         // The order is the order of use, and duplicates are kept: the second a:1 is a third
         // entry, not merged with the first.
         o.pools = {{"a", 1}, {"b", 2}, {"a", 1}};
       }},
      {"eight pools",
       {"-o", "h:1", "-o", "h:2", "-o", "h:3", "-o", "h:4", "-o", "h:5", "-o", "h:6", "-o", "h:7",
        "-o", "h:8"},
       [](Options& o) {
         // Eight is the largest number accepted; the table of failures has the ninth.
         o.pools = {{"h", 1}, {"h", 2}, {"h", 3}, {"h", 4}, {"h", 5}, {"h", 6}, {"h", 7}, {"h", 8}};
       }},
      {"user", {"-u", "kuv1qabc.rig"}, [](Options& o) { o.user = "kuv1qabc.rig"; }},
      {"user takes a dash value", {"-u", "-p"}, [](Options& o) { o.user = "-p"; }},
      {"user long form", {"--user", "K1"}, [](Options& o) { o.user = "K1"; }},
      {"pass", {"-p", "secret"}, [](Options& o) { o.pass = "secret"; }},
      {"pass long form", {"--pass", ""}, [](Options& o) { o.pass = ""; }},
      {"threads", {"-t", "4"}, [](Options& o) { o.threads = 4; }},
      {"threads with trailing text", {"--threads", "4x"}, [](Options& o) { o.threads = 4; }},
      {"threads are never capped", {"-t", "512"}, [](Options& o) { o.threads = 512; }},
      {"later value wins", {"-t", "2", "-t", "3"}, [](Options& o) { o.threads = 3; }},
      {"api port", {"--api-port", "8080"}, [](Options& o) { o.api_port = 8080; }},
      {"api host and token",
       {"--api-host", "0.0.0.0", "--api-token", "s3cret"},
       [](Options& o) { o.api_host = "0.0.0.0", o.api_token = "s3cret"; }},
      {"help stops at once", {"--help", "-t", "0", "bogus"}, [](Options& o) { o.help = true; }},
      {"help after options",
       {"-t", "2", "-h", "bogus"},
       [](Options& o) { o.threads = 2, o.help = true; }},
      {"version stops at once", {"--version", "bogus"}, [](Options& o) { o.version = true; }},
      {"version after options",
       {"--light", "--version", "-t", "0"},
       [](Options& o) { o.full_memory = false, o.version = true; }},
      {"help before version wins", {"-h", "--version"}, [](Options& o) { o.help = true; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = Parse(c.args);
    // Must stop the test: after a failure the comparison below would only add noise to the real
    // message.
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.error, "");
    // Starts from fresh defaults for each row, so no expectation carries over into the next.
    Options want;
    c.want(want);
    EXPECT_EQ(Describe(parsed.options), Describe(want));
  }
}

// Parsing stops at the first argument it cannot accept and reports that one, even when later ones
// are wrong as well: "-t 2 -t 0 bogus" complains about the threads and never reaches the unknown
// word.
TEST_F(CommandLine, FirstBadArgumentFailsWithItsMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Some numbers are chosen to look valid if they wrap: 18446744073709551617 is 2^64 + 1 and would
  // become port 1, 4294970629 is 2^32 + 3333 and would become 3333, and -4294967295 would become 1
  // thread in 32 bits. A missing value is reported under the long name even for -o, while the pin
  // messages repeat the pool option as the user typed it, -o or --url.
  const Case kCases[] = {
      {{"bogus"}, "unknown option 'bogus' (try --help)"},
      {{"bogus", "-h"}, "unknown option 'bogus' (try --help)"},
      {{"--url=h:3333"}, "unknown option '--url=h:3333' (try --help)"},
      {{"-ot"}, "unknown option '-ot' (try --help)"},
      {{""}, "unknown option '' (try --help)"},
      {{"-o"}, "--url needs a value"},
      {{"--url"}, "--url needs a value"},
      {{"-u"}, "--user needs a value"},
      {{"-p"}, "--pass needs a value"},
      {{"-t"}, "--threads needs a value"},
      {{"--blocks"}, "--blocks needs a value"},
      {{"--rpc"}, "--rpc needs a value"},
      {{"--rpcuser"}, "--rpcuser needs a value"},
      {{"--rpcpassword"}, "--rpcpassword needs a value"},
      {{"--rpccookie"}, "--rpccookie needs a value"},
      {{"--network"}, "--network needs a value"},
      {{"--cpu-priority"}, "--cpu-priority needs a value"},
      {{"--cpu-priority", "low"}, "--cpu-priority must be idle or normal"},
      {{"--cpu-priority", "Idle"}, "--cpu-priority must be idle or normal"},
      {{"--blocks", "0"}, "--blocks needs a positive number"},
      {{"--blocks", "-3"}, "--blocks needs a positive number"},
      {{"--blocks", "many"}, "--blocks needs a positive number"},
      {{"--rpc", "localhost"}, "--rpc must be host:port"},
      {{"--rpc", "h:0"}, "--rpc has a bad port"},
      {{"--rpc", "h:65536"}, "--rpc has a bad port"},
      {{"--rpc", "h:"}, "--rpc has a bad port"},
      {{"--network", "signet"}, "--network must be mainnet, testnet or regtest"},
      {{"--network", "Mainnet"}, "--network must be mainnet, testnet or regtest"},
      {{"-o", "pool.example.com"}, "--url must be host:port"},
      {{"-o", "stratum+tcp://pool"}, "--url must be host:port"},
      {{"-o", "h:0"}, "--url has a bad port"},
      {{"-o", "h:65536"}, "--url has a bad port"},
      {{"-o", "h:"}, "--url has a bad port"},
      {{"-o", "h:-1"}, "--url has a bad port"},
      {{"-o", "h:99999999999"}, "--url has a bad port"},
      {{"-o", "h:18446744073709551617"}, "--url has a bad port"},
      {{"--rpc", "h:4294970629"}, "--rpc has a bad port"},
      {{"-o", "stratum+udp://h:1"},
       "--url scheme 'stratum+udp://' is not supported: use stratum+tcp://, stratum+ssl:// or "
       "stratum+tls://"},
      {{"-o", "https://h:443"},
       "--url scheme 'https://' is not supported: use stratum+tcp://, stratum+ssl:// or "
       "stratum+tls://"},
      {{"-o", "stratum+ssl://pool"}, "--url must be host:port"},
      {{"-o", "stratum+tls://h:0"}, "--url has a bad port"},
      {{"--tls-fingerprint"}, "--tls-fingerprint needs a value"},
      {{"--tls-fingerprint", std::string(63, 'a')}, "--tls-fingerprint must be 64 hex digits"},
      {{"--tls-fingerprint", std::string(66, 'a')}, "--tls-fingerprint must be 64 hex digits"},
      {{"--tls-fingerprint", std::string(63, 'a') + "g"},
       "--tls-fingerprint must be 64 hex digits"},
      {{"--tls-fingerprint", ""}, "--tls-fingerprint must be 64 hex digits"},
      {{"--tls-fingerprint", "sha256:" + std::string(64, 'a')},
       "--tls-fingerprint must be 64 hex digits"},
      {{"-o", "h:1", "--tls-fingerprint", "zz"}, "--tls-fingerprint must be 64 hex digits"},
      {{"--tls-fingerprint", std::string(64, 'a'), "-o", "stratum+ssl://h:1"},
       "--tls-fingerprint comes before any -o: it would pin the default pool 127.0.0.1:3333, "
       "which is plain TCP and has no certificate. Give it after the stratum+ssl:// or "
       "stratum+tls:// -o of the pool it belongs to"},
      {{"-o", "stratum+ssl://a:1", "-o", "stratum+tcp://b:2", "--tls-fingerprint",
        std::string(64, 'a')},
       "--tls-fingerprint follows -o stratum+tcp://b:2: it would pin that pool, which is plain "
       "TCP and has no certificate. Give it after the stratum+ssl:// or stratum+tls:// -o of the "
       "pool it belongs to"},
      {{"--url", "b:2", "--tls-fingerprint", std::string(64, 'a')},
       "--tls-fingerprint follows --url b:2: it would pin that pool, which is plain TCP and has "
       "no certificate. Give it after the stratum+ssl:// or stratum+tls:// -o of the pool it "
       "belongs to"},
      {{"--api-port"}, "--api-port needs a value"},
      {{"--api-port", "0"}, "--api-port has a bad port"},
      {{"--api-port", "65536"}, "--api-port has a bad port"},
      {{"--api-port", "http"}, "--api-port has a bad port"},
      {{"--api-host"}, "--api-host needs a value"},
      {{"--api-token"}, "--api-token needs a value"},
      {{"-t", "0"}, "--threads must be at least 1"},
      {{"-t", "four"}, "--threads must be at least 1"},
      {{"-t", "-2"}, "--threads must be at least 1"},
      {{"-t", "-4294967295"}, "--threads must be at least 1"},
      {{"-t", "2", "-t", "0", "bogus"}, "--threads must be at least 1"},
      {{"-o", "h:1", "-o", "h:2", "-o", "h:3", "-o", "h:4", "-o", "h:5", "-o", "h:6", "-o", "h:7",
        "-o", "h:8", "-o", "h:9"},
       "--url may be given at most 8 times"},
      {{"-o", "h:1", "-o", "nocolon"}, "--url must be host:port"},
  };
  for (const auto& c : kCases) {
    // Labels the row with its first two arguments at most. The size is checked first because
    // several rows have only one.
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Parsed parsed = Parse(c.args);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error, c.error);
  }
}

// The switches share one field, so position decides and other options in between do not matter.
// Both spellings of the negative form are covered.
TEST_F(CommandLine, TheLastOfColourAndNoColourWins) {
  struct Case {
    std::vector<std::string> args;
    ColourChoice want;
  };
  const Case kCases[] = {
      {{"--colour"}, ColourChoice::kAlways},
      {{"--no-colour"}, ColourChoice::kNever},
      {{"--no-color"}, ColourChoice::kNever},
      {{"--colour", "--no-colour"}, ColourChoice::kNever},
      {{"--no-color", "--colour"}, ColourChoice::kAlways},
      {{"--colour", "-t", "2", "--no-color", "--light", "--colour"}, ColourChoice::kAlways},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed parsed = Parse(c.args);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.colour, c.want);
    // The switch itself is Run's to set, once the environment is read too.
    EXPECT_TRUE(colour_enabled);
  }
}

// Applies key and value pairs one at a time and requires the same record that the full command
// line gives. This keeps the two entry points from drifting apart in defaults, pool order or pins.
TEST(OptionKeys, ApplyOptionGoesThroughTheSettersOfTheCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;  // key, value
    std::vector<std::string> args;                              // the same on a command line
  };
  // A switch is passed with an empty value. For benchmark an empty value means no length was
  // given, so the later 45 in the same row is what remains.
  const Case kCases[] = {
      {"threads", {{"threads", "7"}}, {"--threads", "7"}},
      {"flags", {{"light", ""}, {"check", ""}}, {"--light", "--check"}},
      {"benchmark without and with seconds",
       {{"benchmark", ""}, {"benchmark", "45"}},
       {"--benchmark", "--benchmark", "45"}},
      {"pools and their pins in order",
       {{"url", "stratum+ssl://a:1"},
        {"tls-fingerprint", std::string(64, 'a')},
        {"url", "b:2"},
        {"user", "kuv1q.rig"}},
       {"--url", "stratum+ssl://a:1", "--tls-fingerprint", std::string(64, 'a'), "--url", "b:2",
        "--user", "kuv1q.rig"}},
      {"network and rpc",
       {{"network", "regtest"}, {"rpcuser", "u"}},
       {"--network", "regtest", "--rpcuser", "u"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options applied;
    // One state serves all the settings of a row, as it would for one command line, and the next
    // row gets a new one. Sharing it between rows would let earlier settings influence later ones.
    OptionState state;
    std::string error;
    for (const auto& [key, value] : c.settings) {
      // Stops at the first refusal, because the rest of the row may depend on it: a pin needs the
      // url before it.
      ASSERT_TRUE(ApplyOption(key, value, applied, state, error)) << key << ": " << error;
    }
    // Callers of ApplyOption must make this call themselves after the last setting;
    // ParseCommandLine needs no such step from its caller.
    FinishOptions(applied);
    const Parsed parsed = Parse(c.args);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(Describe(applied), Describe(parsed.options));
  }
}

// The wording is shared with the command line, dashes included, so a caller that reads keys from
// elsewhere gets messages naming --threads. The unknown key is the exception: its message lacks
// the hint to try --help.
TEST(OptionKeys, ApplyOptionFailsWithTheMessagesOfTheCommandLine) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    const char* error;
  };
  const Case kCases[] = {
      {{{"threads", "0"}}, "--threads must be at least 1"},
      {{{"url", "b:2"}, {"tls-fingerprint", std::string(64, 'a')}},
       "--tls-fingerprint follows --url b:2: it would pin that pool, which is plain TCP and has "
       "no certificate. Give it after the stratum+ssl:// or stratum+tls:// -o of the pool it "
       "belongs to"},
      {{{"network", "signet"}}, "--network must be mainnet, testnet or regtest"},
      {{{"threds", "7"}}, "unknown option 'threds'"},
      {{{"light", "yes"}}, "--light takes no value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    Options options;
    OptionState state;
    std::string error;
    // Has to start as true, since the loop below goes on only while it holds. The first refusal
    // ends the work of the row, so error keeps the message of that setting and no later one can
    // overwrite it.
    bool ok = true;
    for (const auto& [key, value] : c.settings)
      ok = ok && ApplyOption(key, value, options, state, error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
  }
}

// Guards the table itself. Two entries with the same long name or letter would make one of them
// unreachable by lookup.
TEST(OptionKeys, EveryNameAndLetterNamesOneEntry) {
  std::set<std::string> names;
  std::set<char> letters;
  // Binding by reference matters: the lookup below is compared by address, and a copied entry
  // would have an address of its own.
  for (const OptionEntry& entry : OptionTable()) {
    SCOPED_TRACE(entry.name);
    EXPECT_TRUE(names.insert(entry.name).second);
    // Zero marks an entry without a letter. Many entries share it, so putting it into the set
    // would report false duplicates.
    if (entry.short_name != 0) {
      EXPECT_TRUE(letters.insert(entry.short_name).second);
    }
    // Compares addresses, not contents, so FindOption must return the entry inside the table and
    // the table must stay in one place between calls.
    EXPECT_EQ(FindOption(entry.name), &entry);
    // An entry has a value name exactly when it can take a value. A switch with a name, or an
    // option with a value but no name, breaks the rule.
    EXPECT_EQ(entry.value == OptionValue::kNone, entry.value_name == nullptr);
  }
  // Lookup takes the bare long name only; dashes and single letters have to be dealt with by the
  // caller before this point.
  EXPECT_EQ(FindOption("--threads"), nullptr);
  EXPECT_EQ(FindOption("t"), nullptr);
}

// The confirmation is compared as text, not as an address: another port or just a trailing slash
// is a mismatch. Loopback TCP and Unix sockets need none, and a confirmation left behind without
// an endpoint is no error.
TEST(ZmqRemote, AnEndpointOffThisMachineNeedsTheSameTextFromTheFile) {
  const std::string remote = "tcp://10.0.0.5:28332";
  const std::string unconfirmed =
      "--zmq tcp://10.0.0.5:28332 is not on this machine. A ZeroMQ publisher can make the "
      "miner hold any amount of memory, so one elsewhere is trusted as the node is: if it is, "
      "confirm it with the line 'zmq-remote = tcp://10.0.0.5:28332' in the configuration file";
  struct Case {
    const char* name;
    std::string endpoint;
    std::string confirmation;
    std::string complaint;
  };
  // An empty complaint means the options are accepted. The two mismatch rows expect a different
  // message from the unconfirmed one: it quotes both texts, so the user can see where they differ.
  const Case kCases[] = {
      {"no endpoint", "", "", ""},
      {"a stale confirmation without an endpoint", "", remote, ""},
      {"loopback", "tcp://127.0.0.1:28332", "", ""},
      {"a Unix socket", "ipc:///run/kuvd/zmq.sock", "", ""},
      {"remote, unconfirmed", remote, "", unconfirmed},
      {"remote, confirmed", remote, remote, ""},
      {"remote, another port confirmed", remote, "tcp://10.0.0.5:28333",
       "zmq-remote = tcp://10.0.0.5:28333 does not name the --zmq endpoint "
       "tcp://10.0.0.5:28332; it must be the same text exactly ('zmq-remote = "
       "tcp://10.0.0.5:28332')"},
      {"remote, confirmed with a trailing slash", remote, remote + "/",
       "zmq-remote = tcp://10.0.0.5:28332/ does not name the --zmq endpoint "
       "tcp://10.0.0.5:28332; it must be the same text exactly ('zmq-remote = "
       "tcp://10.0.0.5:28332')"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Options options;
    // Both fields are set directly because the command line refuses zmq-remote, so Parse could not
    // build the confirmed rows.
    options.zmq_endpoint = c.endpoint;
    options.zmq_remote = c.confirmation;
    EXPECT_EQ(UnconfirmedRemoteZmq(options), c.complaint);
  }
}

TEST(ZmqRemote, OnlyTheConfigurationFileGivesIt) {
  // Gives the right confirmation for the endpoint and is refused all the same: the place it comes
  // from is what counts, not its content.
  const Parsed parsed =
      Parse({"--zmq", "tcp://10.0.0.5:28332", "--zmq-remote", "tcp://10.0.0.5:28332"});
  EXPECT_FALSE(parsed.ok);
  EXPECT_EQ(parsed.error,
            "zmq-remote is read only from the configuration file (--config), where it confirms "
            "a --zmq endpoint on another machine");

  // The key itself is valid and ApplyOption takes it, so the refusal above belongs to reading the
  // command line. A refusal moved into ApplyOption would break this half.
  Options options;
  OptionState state;
  std::string error;
  ASSERT_TRUE(ApplyOption("zmq-remote", "tcp://10.0.0.5:28332", options, state, error)) << error;
  EXPECT_EQ(options.zmq_remote, "tcp://10.0.0.5:28332");
}

// Sets or unsets the variables the program reads, and puts back what was there.
class Environment : public ::testing::Test {
 protected:
  // A variable used by a test below must be listed here. One that is missing would be neither
  // cleared nor restored, so a value from the developer's shell could change results, and a value
  // set by a test would stay for later ones.
  static constexpr const char* kNames[] = {"KUV_MINER_API_TOKEN",
                                           "KUV_MINER_POWER_SUPPLY_DIR",
                                           "KUV_MINER_PROBE_SECONDS",
                                           "KUV_MINER_SHARE_TRACE",
                                           "KUV_MINER_SUSPEND_GRACE_SECONDS",
                                           "KUV_MINER_SILENCE_SECONDS",
                                           "KUV_MINER_API_RETRY_SECONDS",
                                           "NO_COLOR"};
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // Copies the text before unsetenv, after which the pointer from getenv may no longer be
      // valid. The optional keeps unset apart from set but empty, so that each can be restored as
      // it was.
      saved_.push_back(value == nullptr ? std::nullopt : std::optional<std::string>(value));
      unsetenv(name);
    }
  }
  void TearDown() override {
    // Entry i of saved_ belongs to kNames[i], because SetUp pushed exactly one value for each name
    // in the same order.
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        // The last argument asks setenv to overwrite, which is needed when the test left its own
        // value in place.
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

 private:
  // Filled once by SetUp. The fixture object is new for every test, so the values of one test
  // cannot pile up on those of another.
  std::vector<std::optional<std::string>> saved_;
};

// Each row parses a command line first and lets the environment act on the result, which is the
// order the fallbacks rely on: a token already given stays, while an empty one is filled from the
// variable.
TEST_F(Environment, ReadOnceWithTheFallbacksOfEachVariable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;
    std::vector<std::string> args;
    std::function<void(Options&)> want;  // applied to the parsed command line
  };
  // Text that is no number keeps the default, and so does a value below one for the probe, silence
  // and retry times. The suspend grace differs: it takes -5 as it stands. Reading stops at the
  // first character that is no digit, so "90s" counts as 90. NO_COLOR acts only when it is not
  // empty and no colour option was given.
  const Case kCases[] = {
      {"nothing set", {}, {}, [](Options&) {}},
      {"every variable",
       {{"KUV_MINER_API_TOKEN", "tok"},
        {"KUV_MINER_PROBE_SECONDS", "5"},
        {"KUV_MINER_SHARE_TRACE", "/tmp/trace"},
        {"KUV_MINER_SUSPEND_GRACE_SECONDS", "30"},
        {"KUV_MINER_SILENCE_SECONDS", "20"},
        {"KUV_MINER_API_RETRY_SECONDS", "2"},
        {"KUV_MINER_POWER_SUPPLY_DIR", "/tmp/power"}},
       {},
       [](Options& o) {
         // All values differ from one another, so two variables wired to each other's fields would
         // show up.
         o.api_token = "tok", o.probe_interval_seconds = 5, o.share_trace_path = "/tmp/trace",
         o.suspend_grace_seconds = 30, o.silence_limit_seconds = 20, o.api_retry_seconds = 2;
         o.power_supply_dir = "/tmp/power";
       }},
      {"unreadable values keep the defaults",
       {{"KUV_MINER_PROBE_SECONDS", "soon"},
        {"KUV_MINER_SUSPEND_GRACE_SECONDS", "x"},
        {"KUV_MINER_SILENCE_SECONDS", ""},
        {"KUV_MINER_API_RETRY_SECONDS", "often"}},
       {},
       [](Options&) {}},
      {"below one",
       {{"KUV_MINER_PROBE_SECONDS", "0"},
        {"KUV_MINER_SUSPEND_GRACE_SECONDS", "-5"},
        {"KUV_MINER_SILENCE_SECONDS", "-1"},
        {"KUV_MINER_API_RETRY_SECONDS", "0"}},
       {},
       [](Options& o) { o.suspend_grace_seconds = -5; }},
      {"trailing text",
       {{"KUV_MINER_SILENCE_SECONDS", "90s"}},
       {},
       [](Options& o) { o.silence_limit_seconds = 90; }},
      {"the command line's token wins",
       {{"KUV_MINER_API_TOKEN", "env"}},
       {"--api-token", "given"},
       [](Options& o) { o.api_token = "given"; }},
      {"NO_COLOR turns colour off",
       {{"NO_COLOR", "1"}},
       {},
       [](Options& o) { o.colour = ColourChoice::kNever; }},
      {"an empty NO_COLOR does not", {{"NO_COLOR", ""}}, {}, [](Options&) {}},
      {"--colour wins over NO_COLOR", {{"NO_COLOR", "1"}}, {"--colour"}, [](Options&) {}},
      {"an empty token on the command line falls back",
       {{"KUV_MINER_API_TOKEN", "env"}},
       {"--api-token", ""},
       [](Options& o) { o.api_token = "env"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // SetUp clears the variables once per test, but all rows run in one test, so without this a
    // row would inherit whatever the rows before it had set.
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : c.variables) setenv(name, value, 1);
    Parsed parsed = Parse(c.args);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    // Copied before ReadEnvironment runs. The row's function then describes only what the
    // environment adds, and an empty function means that nothing may change.
    Options want = parsed.options;
    c.want(want);
    ReadEnvironment(parsed.options);
    EXPECT_EQ(Describe(parsed.options), Describe(want));
  }
}

// A full second copy of the usage text, kept apart from the program's own so that no edit to it
// goes unseen. A change to an option, its wording or the version in the first line has to be made
// here as well. The adjacent literals join into one string, so each line needs its own \n.
const char kHelpText[] =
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
    "    -p, --pass <password>   pool password (most pools ignore it; default 'x')\n"
    "    -t, --threads <n>       mining threads (default: every core but one)\n"
    "        --cpu-priority <idle|normal>\n"
    "                            idle (default): hashing takes only the CPU that\n"
    "                            no other program wants; normal: it competes\n"
    "                            with them as equals\n"
    "        --pause-on-battery  pause hashing while the machine runs on battery,\n"
    "                            resume on mains power\n"
    "        --light             use the 256 MiB cache instead of the 2 GiB\n"
    "                            dataset. Roughly four times slower; for machines\n"
    "                            with under 4 GiB of RAM.\n"
    "        --large-pages       ask for huge pages (needs system configuration;\n"
    "                            worth about 5% when it works)\n"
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
    "        --config <path>     read options from this file, one per line as\n"
    "                            'key = value' (e.g. 'threads = 7'); options on\n"
    "                            the command line win. SIGHUP reads it again.\n"
    "        --self-test         verify SHA-256, byte order, targets and RandomX\n"
    "                            against known vectors, then exit\n"
    "        --colour            colour even into a file or pipe; by default\n"
    "                            only a terminal gets it, unless NO_COLOR is set\n"
    "        --no-colour         plain output, for logs and pipes\n"
    "        --version           print the version and exit\n"
    "    -h, --help              this text\n"
    "\n"
    "EXAMPLES\n"
    "    Mine to a pool:\n"
    "        kuv-miner -o stratum+tcp://pool.example.com:3333 -u kuv1qexample...\n"
    "\n"
    "    Check the binary before trusting it with your electricity:\n"
    "        kuv-miner --self-test\n"
    "        kuv-miner --benchmark 60\n"
    "\n"
    "NOTES\n"
    "    This miner takes no developer fee. It mines to the address you give it\n"
    "    and to no other. KUV's 5% treasury is a consensus rule paid by the\n"
    "    coinbase, visible in every block, and ends at height 400,000.\n"
    "\n"
    "    Your address must belong to the network the pool is on: 'K...' or\n"
    "    'kuv1...' on mainnet. A wrong-network address means the pool refuses to\n"
    "    authorize you, which is far better than being paid into a void.\n";

// Two problems can hold at once, and only one is returned: the exposed status server comes before
// the missing payout address. Benchmark and self-test pay nobody and run without an address, but a
// benchmark still has to protect a status server that others can reach.
TEST(WholeConfiguration, AnOpenStatusServerThenAMissingAddressInAMiningMode) {
  const std::string kOpen =
      "--api-host 0.0.0.0 can be reached from other machines; set an access token with "
      "--api-token or KUV_MINER_API_TOKEN";
  struct Case {
    std::vector<std::string> args;
    std::string setting;  // "" for none
    std::string reason;
  };
  const Case kCases[] = {
      {{"-u", "K"}, "", ""},
      {{}, "user", "no payout address"},
      {{"--solo"}, "user", "no payout address"},
      {{"--check"}, "user", "no payout address"},
      {{"--benchmark"}, "", ""},
      {{"--self-test"}, "", ""},
      {{"--api-port", "1", "--api-host", "0.0.0.0"}, "api-host", kOpen},
      {{"--api-port", "1", "--api-host", "0.0.0.0", "--benchmark"}, "api-host", kOpen},
      {{"--api-port", "1", "--api-host", "0.0.0.0", "--api-token", "t", "-u", "K"}, "", ""},
      {{"--api-port", "1", "--api-host", "127.0.0.1", "-u", "K"}, "", ""},
  };
  for (const Case& c : kCases) {
    const Parsed parsed = Parse(c.args);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    // Empty when the options can be run. CheckRunnable works on options that already parsed, so
    // each row must get past the parser first.
    const std::optional<ConfigProblem> problem = CheckRunnable(parsed.options);
    // No problem is mapped to an empty string, so the same two comparisons serve the rows that
    // expect success and those that expect a complaint.
    EXPECT_EQ(problem ? problem->setting : "", c.setting);
    EXPECT_EQ(problem ? problem->reason : "", c.reason);
  }
}

TEST(Usage, PrintsTheHelpTextByteForByte) {
  ::testing::internal::CaptureStdout();
  // The capture has to be running before this call, and fetching the text below also ends it, so
  // later output goes to the real stdout again.
  PrintUsage();
  // Compares the whole text, line ends and trailing newline included, so even a changed indent
  // fails.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kHelpText);
}

}  // namespace
}  // namespace kuv
