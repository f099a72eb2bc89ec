// The parsed command line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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
  uint16_t api_port = 0;  // 0: no status server
  std::string api_host = "127.0.0.1";
  std::string api_token;  // --api-token, else KUV_MINER_API_TOKEN (filled in by Run)
};

// One -o value: [scheme://]host:port, where the scheme is stratum+tcp (plain), stratum+ssl or
// stratum+tls (TLS), in any case. False with a one-line message for any other scheme, a
// missing colon or a bad port; `pool` is left as it was then.
bool ParsePoolUrl(const std::string& text, PoolAddress& pool, std::string& error);
// Fills `options` (which arrives with the defaults). The first bad argument ends parsing
// with false and a one-line message. -h/--help and --version stop parsing with success.
// --tls-fingerprint pins the pool of the -o just before it, which must be a TLS one.
bool ParseCommandLine(int argc, const char* const* argv, Options& options, std::string& error);
void PrintUsage();

}  // namespace kuv
