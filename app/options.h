// The parsed command line and the program's spine.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kuv {

struct Options {
  std::string pool_host = "127.0.0.1";
  uint16_t pool_port = 3333;
  std::string user;
  std::string pass = "x";
  int threads = 0;  // 0: every core but one, replaced by Run
  bool full_memory = true;
  bool large_pages = false;
  bool benchmark = false;
  int benchmark_seconds = 30;
  bool self_test = false;
  bool help = false;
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
  uint16_t api_port = 0;  // 0: no status server
  std::string api_host = "127.0.0.1";
  std::string api_token;  // --api-token, else KUV_MINER_API_TOKEN (filled in by Run)
};

// Points at the running flag of the one SharedState; read only by the signal handler.
extern std::atomic<bool>* g_running;

// Fills `options` (which arrives with the defaults). The first bad argument ends parsing
// with false and a one-line message. -h/--help stops parsing with success.
bool ParseCommandLine(int argc, const char* const* argv, Options& options, std::string& error);
void PrintUsage();
// max(h, 2) - 1: one thread on machines reporting 0, 1 or 2 hardware threads.
int DefaultThreadCount(unsigned hardware_threads);
void OnSignal(int signal_number);
// The whole program; returns the exit status.
int Run(int argc, const char* const* argv);

}  // namespace kuv
