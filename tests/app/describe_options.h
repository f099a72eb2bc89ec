// A one-line account of every field of Options, for tests that compare whole records.
#pragma once

#include <sstream>
#include <string>

#include "app/options.h"
#include "base/hex.h"

namespace kuv {

// Every field, so that a case states the whole record it expects.
inline std::string Describe(const Options& o) {
  // Tests compare two records by comparing these strings, so a field of Options that is not
  // written here could differ without any test noticing. Add each new field.
  std::ostringstream s;
  s << "pools=";
  for (const PoolAddress& pool : o.pools) {
    s << pool.host << ":" << pool.port << (pool.tls ? "/tls" : "/tcp");
    // Pins follow their pool as hex, each after a slash, so one attached to the wrong pool changes
    // the text: a pool with one pin reads host:port/tls/ and then 64 digits.
    for (const auto& pin : pool.tls_fingerprints) s << "/" << ToHex(pin.data(), pin.size());
    s << " ";
  }
  s << "user=" << o.user << " pass=" << o.pass << " threads=" << o.threads
    << " priority=" << CpuPriorityName(o.cpu_priority) << " on_battery=" << o.pause_on_battery
    << " full=" << o.full_memory << " large=" << o.large_pages << " bench=" << o.benchmark << "/"
    << o.benchmark_seconds << " self_test=" << o.self_test << " help=" << o.help
    << " solo=" << o.solo << " check=" << o.check << " rpc=" << o.rpc_host << ":" << o.rpc_port
    << " given=" << o.rpc_port_given << " rpcuser=" << o.rpc_user
    << " rpcpassword=" << o.rpc_password << " cookie=" << o.rpc_cookie << " network=" << o.network
    << " poll=" << o.poll_seconds << " blocks=" << o.blocks << " zmq=" << o.zmq_endpoint
    << " zmq_remote=" << o.zmq_remote << " api=" << o.api_host << ":" << o.api_port
    << " token=" << o.api_token;
  // Holds the settings that mostly come from the environment or the program itself; colour is
  // written as the number of its enum value.
  s << " config=" << o.config_path << " version=" << o.version
    << " probe=" << o.probe_interval_seconds << " trace=" << o.share_trace_path
    << " grace=" << o.suspend_grace_seconds << " silence=" << o.silence_limit_seconds
    << " api_retry=" << o.api_retry_seconds << " power=" << o.power_supply_dir
    << " colour=" << int(o.colour);
  return s.str();
}

}  // namespace kuv
