// Shared helpers for the solo tests: a block template as the node sends it, built from
// small JSON values, and a SoloContext whose node cannot be reached.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "solo/address.h"
#include "solo/block_template.h"
#include "solo/node_rpc.h"

namespace kuv::testing_solo {

// A regtest P2WPKH address with the program 00 01 .. 13, made by tests/fixtures/kuvaddr.py.
inline const char kPayout[] = "kuvrt1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn9zc2ax";
inline const char kPayoutScript[] = "0014000102030405060708090a0b0c0d0e0f10111213";
inline const char kTreasuryScript[] = "a914111111111111111111111111111111111111111187";
inline const char kCommitment[] =
    "6a24aa21a9ed2222222222222222222222222222222222222222222222222222222222222222";
inline const char kTag[] = "/kuv-miner/";
inline const std::string kPrevA(64, 'a');
inline const std::string kPrevB(64, 'b');
inline const std::string kPrevC(64, 'c');
inline const std::string kSeed =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Display-order txids whose internal bytes are SHA-256 of the single bytes 1, 2, 3, 4.
inline const char* const kTxids[] = {
    "9a4585773ce2ccd7a585c331d60a60d1e3b7d28cbb2ede3bc55445342f12f54b",
    "86d9576498ea764b49243efeb05df625010438c6a55d5b578de4ff00c9b4c1db",
    "c529ffad9a5ab61162b11d616b639e00586ba846746a197d4daf78b908ed4f08",
    "719ec881a39ca062f09262ff75fc8a06d6cb91ad078c4d344723508c509c2de5",
};

inline JsonValue Num(double value) {
  JsonValue v;
  v.type = JsonType::Number;
  v.number = value;
  return v;
}
inline JsonValue Str(const std::string& text) {
  JsonValue v;
  v.type = JsonType::String;
  v.string = PeerText(text);
  return v;
}
inline JsonValue Obj() {
  JsonValue v;
  v.type = JsonType::Object;
  return v;
}
inline JsonValue Arr() {
  JsonValue v;
  v.type = JsonType::Array;
  return v;
}

inline JsonValue Transaction(const std::string& txid, const JsonValue& fee,
                             const std::string& data = "00") {
  JsonValue tx = Obj();
  tx.object["data"] = Str(data);
  tx.object["txid"] = Str(txid);
  if (fee.type != JsonType::Null) tx.object["fee"] = fee;
  return tx;
}

// The worked example: height 1000, no transactions, 50 coins, treasury 2.5 coins.
inline JsonValue Template() {
  JsonValue t = Obj();
  t.object["coinbasevalue"] = Num(5000000000.0);
  t.object["previousblockhash"] = Str(kPrevA);
  JsonValue devfee = Obj();
  devfee.object["amount"] = Num(250000000.0);
  devfee.object["script"] = Str(kTreasuryScript);
  t.object["devfee"] = devfee;
  t.object["transactions"] = Arr();
  t.object["default_witness_commitment"] = Str(kCommitment);
  t.object["height"] = Num(1000);
  t.object["version"] = Num(0x20000000);
  t.object["curtime"] = Num(1700000000);
  t.object["bits"] = Str("207fffff");
  t.object["randomx_seedhash"] = Str(kSeed);
  return t;
}

inline const Bytes kExtranonce1 = {0xde, 0xad, 0xbe, 0xef};

// A client that nothing listens behind: every node call fails with "cannot reach".
inline NodeRpcClient UnreachableNode() {
  NodeRpcClient rpc;
  rpc.host = "127.0.0.1";
  rpc.port = 1;
  rpc.credentials.user = "u";
  return rpc;
}

inline JsonValue TemplateWith(const std::string& prev, int64_t height, size_t transactions,
                              int first_tx = 0) {
  JsonValue t = Template();
  t.object["previousblockhash"] = Str(prev);
  t.object["height"] = Num(double(height));
  for (size_t i = 0; i < transactions; ++i) {
    char txid[65];
    std::snprintf(txid, sizeof txid, "%064x", first_tx + int(i) + 1);
    t.object["transactions"].array.push_back(Transaction(txid, Num(0), "ab"));
  }
  return t;
}

class SoloContextTest : public ::testing::Test {
 protected:
  NodeRpcClient rpc = UnreachableNode();
  SoloContext context{rpc, kPayout, AddressNetworkFor("regtest"), kTag};

  void Adopt(const JsonValue& t) {
    std::string error;
    ASSERT_TRUE(context.RefreshFrom(t, error)) << error;
  }
  // What the driver does with work that goes to the workers.
  void HandOut(const JsonValue& t) {
    Adopt(t);
    context.HoldCurrent();
  }
  std::vector<std::string> HeldIds() {
    std::lock_guard<std::mutex> guard(context.held_mutex);
    std::vector<std::string> ids;
    for (const auto& h : context.held) ids.push_back(h.job_id.raw());
    return ids;
  }
};

}  // namespace kuv::testing_solo
