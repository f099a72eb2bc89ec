#include "solo/block_template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "solo/block_submit.h"

namespace kuv {
namespace {

// A regtest P2WPKH address with the program 00 01 .. 13, made by tests/fixtures/kuvaddr.py.
const char kPayout[] = "kuvrt1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn9zc2ax";
const char kPayoutScript[] = "0014000102030405060708090a0b0c0d0e0f10111213";
const char kTreasuryScript[] = "a914111111111111111111111111111111111111111187";
const char kCommitment[] =
    "6a24aa21a9ed2222222222222222222222222222222222222222222222222222222222222222";
const char kTag[] = "/kuv-miner/";
const std::string kPrevA(64, 'a');
const std::string kPrevB(64, 'b');
const std::string kPrevC(64, 'c');
const std::string kSeed = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Display-order txids whose internal bytes are SHA-256 of the single bytes 1, 2, 3, 4.
const char* const kTxids[] = {
    "9a4585773ce2ccd7a585c331d60a60d1e3b7d28cbb2ede3bc55445342f12f54b",
    "86d9576498ea764b49243efeb05df625010438c6a55d5b578de4ff00c9b4c1db",
    "c529ffad9a5ab61162b11d616b639e00586ba846746a197d4daf78b908ed4f08",
    "719ec881a39ca062f09262ff75fc8a06d6cb91ad078c4d344723508c509c2de5",
};

JsonValue Num(double value) {
  JsonValue v;
  v.type = JsonType::Number;
  v.number = value;
  return v;
}
JsonValue Str(const std::string& text) {
  JsonValue v;
  v.type = JsonType::String;
  v.string = text;
  return v;
}
JsonValue Obj() {
  JsonValue v;
  v.type = JsonType::Object;
  return v;
}
JsonValue Arr() {
  JsonValue v;
  v.type = JsonType::Array;
  return v;
}

JsonValue Transaction(const std::string& txid, const JsonValue& fee, const std::string& data = "00") {
  JsonValue tx = Obj();
  tx.object["data"] = Str(data);
  tx.object["txid"] = Str(txid);
  if (fee.type != JsonType::Null) tx.object["fee"] = fee;
  return tx;
}

// The worked example: height 1000, no transactions, 50 coins, treasury 2.5 coins.
JsonValue Template() {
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

const Bytes kExtranonce1 = {0xde, 0xad, 0xbe, 0xef};

BlockTemplate Build(const JsonValue& t, const std::string& tag = kTag,
                    const Bytes& extranonce1 = kExtranonce1, int extranonce2_size = 4) {
  return BuildBlockTemplate(t, kPayout, AddressNetworkFor("regtest"), tag, extranonce1,
                            extranonce2_size);
}

std::string BuildError(const JsonValue& t, const std::string& tag = kTag,
                       const Bytes& extranonce1 = kExtranonce1) {
  try {
    Build(t, tag, extranonce1);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(BuildBlockTemplate, WorkedExampleByteForByte) {
  const BlockTemplate built = Build(Template());
  EXPECT_EQ(ToHex(built.job.coinb1),
            "0100000001" + std::string(64, '0') + "ffffffff" + "17" + "02e803" + "0b" +
                "2f6b75762d6d696e65722f");
  EXPECT_EQ(built.job.coinb1.size(), 57u);
  EXPECT_EQ(ToHex(built.job.coinb2), std::string("ffffffff03") + "80b2e60e00000000" + "17" +
                                         kTreasuryScript + "803f1f1b01000000" + "16" +
                                         kPayoutScript + "0000000000000000" + "26" + kCommitment +
                                         "00000000");
  EXPECT_TRUE(built.job.merkle_branch.empty());
  EXPECT_EQ(built.previous_block_hash, kPrevA);
  EXPECT_EQ(built.job.height, 1000);
  EXPECT_EQ(built.job.version, 0x20000000u);
  EXPECT_EQ(built.job.ntime, 1700000000u);
  EXPECT_EQ(built.job.nbits, 0x207fffffu);
  EXPECT_EQ(built.job.extranonce1, kExtranonce1);
  EXPECT_EQ(built.job.extranonce2_size, 4);
  EXPECT_TRUE(built.job.clean_jobs);
  EXPECT_TRUE(built.job.ready);
  EXPECT_TRUE(built.job.job_id.empty());
  EXPECT_TRUE(built.witness_coinbase);
}

TEST(BuildBlockTemplate, PrevhashAndSeedAreStoredReversed) {
  JsonValue t = Template();
  t.object["previousblockhash"] = Str("00" + std::string(60, '5') + "ff");
  const BlockTemplate built = Build(t);
  EXPECT_EQ(built.job.prevhash[0], 0xff);
  EXPECT_EQ(built.job.prevhash[31], 0x00);
  EXPECT_EQ(ToHex(built.job.seed_hash),
            "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
}

TEST(BuildBlockTemplate, EmptyWitnessCommitmentGivesTwoOutputs) {
  JsonValue t = Template();
  t.object["default_witness_commitment"] = Str("");
  const BlockTemplate built = Build(t);
  EXPECT_EQ(built.job.coinb2[4], 0x02);
  EXPECT_EQ(ToHex(built.job.coinb2).find("6a24aa21a9ed"), std::string::npos);
  EXPECT_FALSE(built.witness_coinbase);  // a witness without a commitment voids the block
}

TEST(BuildBlockTemplate, MerkleBranchForZeroToFourTransactions) {
  // Expected values computed once with Python's hashlib and cross-checked against a full
  // merkle tree over (coinbase, transactions).
  const std::string t1 = "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a";
  const std::vector<std::vector<std::string>> want = {
      {},
      {t1},
      {t1, "5896b0c0ed30913903978dd7b89dda879eec744e710e522e9e9380d87e3a85c7"},
      {t1, "67b338aa44310342231133aaa3c452851f811d58f76ffd227f77bf48baf01f6c"},
      {t1, "67b338aa44310342231133aaa3c452851f811d58f76ffd227f77bf48baf01f6c",
       "b975149be724a7918d0dfa49950903062aee30c06d2beca0dc339abae35d0945"},
  };
  for (size_t n = 0; n <= 4; ++n) {
    SCOPED_TRACE(n);
    JsonValue t = Template();
    for (size_t i = 0; i < n; ++i) t.object["transactions"].array.push_back(Transaction(kTxids[i], Num(0)));
    const BlockTemplate built = Build(t);
    ASSERT_EQ(built.transactions.size(), n);
    std::vector<std::string> got;
    for (const Hash32& h : built.job.merkle_branch) got.push_back(HashToHex(h.data()));
    EXPECT_EQ(got, want[n]);
  }
}

TEST(BuildBlockTemplate, TransactionIdFallsBackToHashAndDataIsKept) {
  JsonValue t = Template();
  JsonValue tx = Obj();
  tx.object["data"] = Str("0102ab");
  tx.object["txid"] = Num(7);  // not a string: "hash" is used
  tx.object["hash"] = Str(kTxids[0]);
  tx.object["fee"] = Num(0);
  t.object["transactions"].array.push_back(tx);
  const BlockTemplate built = Build(t);
  ASSERT_EQ(built.transactions.size(), 1u);
  EXPECT_EQ(ToHex(built.transactions[0].data), "0102ab");
  EXPECT_EQ(DisplayHex(built.transactions[0].txid.data()), kTxids[0]);
}

TEST(BuildBlockTemplate, TreasuryRule) {
  const std::string mismatch_4000 =
      "the treasury output does not match the block reward: coinbasevalue 5000000000, fees "
      "4000, so 5% of the subsidy is 249999800 but the node says 250000000. Refusing to build "
      "a coinbase on that.";
  const std::string nonsense = "the node reported a nonsensical treasury amount";
  const JsonValue none;  // a transaction without "fee"
  struct Case {
    const char* name;
    double coinbase_value;
    JsonValue amount;  // Null: "devfee" has no "amount"
    std::vector<JsonValue> fees;
    std::string want;  // empty: builds
  };
  const Case cases[] = {
      {"fees complete and matching", 5e9, Num(249999800), {Num(1000), Num(3000)}, ""},
      {"fees complete, amount ignores them", 5e9, Num(250000000), {Num(1000), Num(3000)},
       mismatch_4000},
      {"five percent truncates", 5000000019, Num(250000000), {}, ""},
      {"fee missing: zero accepted", 5e9, Num(0), {Num(1000), none}, ""},
      {"fee missing: one below the value accepted", 5e9, Num(4999999999), {none}, ""},
      {"a fee of another type is ignored", 5e9, Num(250000000), {Str("1000")}, ""},
      {"amount equal to the value", 5e9, Num(5e9), {none}, nonsense},
      {"negative amount", 5e9, Num(-1), {none}, nonsense},
      {"no amount, fees complete", 5e9, JsonValue(), {},
       "the treasury output does not match the block reward: coinbasevalue 5000000000, fees 0, "
       "so 5% of the subsidy is 250000000 but the node says 0. Refusing to build a coinbase on "
       "that."},
      {"no amount, a fee missing", 5e9, JsonValue(), {none}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue t = Template();
    t.object["coinbasevalue"] = Num(c.coinbase_value);
    if (c.amount.type == JsonType::Null)
      t.object["devfee"].object.erase("amount");
    else
      t.object["devfee"].object["amount"] = c.amount;
    for (size_t i = 0; i < c.fees.size(); ++i)
      t.object["transactions"].array.push_back(Transaction(kTxids[i], c.fees[i]));
    EXPECT_EQ(BuildError(t), c.want.empty() ? "(no error)" : c.want);
  }
}

TEST(BuildBlockTemplate, PayoutIsValueMinusTreasury) {
  JsonValue t = Template();
  t.object["coinbasevalue"] = Num(1000);
  t.object["devfee"].object["amount"] = Num(7);
  t.object["transactions"].array.push_back(Transaction(kTxids[0], JsonValue()));
  const std::string coinb2 = ToHex(Build(t).job.coinb2);
  EXPECT_EQ(coinb2.substr(10, 16), "0700000000000000");
  EXPECT_NE(coinb2.find("e103000000000000" + std::string("16") + kPayoutScript), std::string::npos);
}

TEST(BuildBlockTemplate, MissingTreasuryIsRefused) {
  const std::string want =
      "getblocktemplate returned no `devfee` field. This node is not a KUV node, or is older "
      "than the treasury rule. A coinbase without the treasury output is rejected by consensus "
      "with bad-cb-devfee-amount, so every block built from it would be wasted.";
  JsonValue missing = Template();
  missing.object.erase("devfee");
  EXPECT_EQ(BuildError(missing), want);
  JsonValue null = Template();
  null.object["devfee"] = JsonValue();
  EXPECT_EQ(BuildError(null), want);
}

TEST(BuildBlockTemplate, TreasuryMayBeLeftOutFromItsEndHeightOn) {
  const std::string missing_message = BuildError([] {
    JsonValue t = Template();
    t.object.erase("devfee");
    return t;
  }());
  const std::string treasury_output = std::string("80b2e60e00000000") + "17" + kTreasuryScript;
  struct Case {
    const char* name;
    double height;
    int devfee;  // 0 missing, 1 Null, 2 the usual one
    std::string want_error;
    std::string want_coinb2_outputs;  // the output count, then the outputs before the commitment
  };
  const Case cases[] = {
      {"399999 without devfee", 399999, 0, missing_message, ""},
      {"399999 with a Null devfee", 399999, 1, missing_message, ""},
      {"399999 with devfee", 399999, 2, "",
       "03" + treasury_output + "803f1f1b01000000" + "16" + kPayoutScript},
      {"400000 without devfee: all to the payout", 400000, 0, "",
       std::string("02") + "00f2052a01000000" + "16" + kPayoutScript},
      {"400000 with a Null devfee", 400000, 1, "",
       std::string("02") + "00f2052a01000000" + "16" + kPayoutScript},
      {"400000 with devfee: as before", 400000, 2, "",
       "03" + treasury_output + "803f1f1b01000000" + "16" + kPayoutScript},
      {"500000 without devfee", 500000, 0, "",
       std::string("02") + "00f2052a01000000" + "16" + kPayoutScript},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue t = Template();
    t.object["height"] = Num(c.height);
    if (c.devfee == 0) t.object.erase("devfee");
    if (c.devfee == 1) t.object["devfee"] = JsonValue();
    if (!c.want_error.empty()) {
      EXPECT_EQ(BuildError(t), c.want_error);
      continue;
    }
    const std::string coinb2 = ToHex(Build(t).job.coinb2);
    EXPECT_EQ(coinb2.substr(8, c.want_coinb2_outputs.size()), c.want_coinb2_outputs);
    EXPECT_EQ(coinb2.substr(8 + c.want_coinb2_outputs.size()),
              std::string("0000000000000000") + "26" + kCommitment + "00000000");
  }

  // A devfee that is still sent is still checked.
  JsonValue wrong = Template();
  wrong.object["height"] = Num(400000);
  wrong.object["devfee"].object["amount"] = Num(1);
  EXPECT_NE(BuildError(wrong).find("the treasury output does not match"), std::string::npos);
}

TEST(BuildBlockTemplate, HeightPushes) {
  const JsonValue none;
  struct Case {
    double height;
    const char* push;
  };
  const Case cases[] = {{0, "00"},       {1, "51"},       {16, "60"},       {17, "0111"},
                        {128, "028000"}, {255, "02ff00"}, {256, "020001"},  {1000, "02e803"},
                        {65536, "03000001"}, {8388608, "0400008000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    JsonValue t = Template();
    t.object["height"] = Num(c.height);
    const BlockTemplate built = Build(t);
    const size_t push_size = std::string(c.push).size() / 2;
    EXPECT_EQ(ToHex(built.job.coinb1.data() + 42, push_size), c.push);
    EXPECT_EQ(size_t(built.job.coinb1[41]), 4 + push_size + 4 + 12);
    EXPECT_EQ(built.job.height, int64_t(c.height));
  }
  JsonValue negative = Template();
  negative.object["height"] = Num(-1);
  EXPECT_EQ(BuildError(negative), "getblocktemplate returned a negative height");
}

TEST(BuildBlockTemplate, NumbersOutsideTheInt64RangeSaturate) {
  JsonValue t = Template();
  t.object["height"] = Num(1e300);
  EXPECT_EQ(ToHex(Build(t).job.coinb1.data() + 42, 9), "08ffffffffffffff7f");

  JsonValue nan_height = Template();
  nan_height.object["height"] = Num(std::nan(""));
  EXPECT_EQ(ToHex(Build(nan_height).job.coinb1.data() + 42, 1), "00");

  // Fees far beyond the range neither overflow the sum nor the subsidy.
  JsonValue fees = Template();
  fees.object["transactions"].array.push_back(Transaction(kTxids[0], Num(1e300)));
  fees.object["transactions"].array.push_back(Transaction(kTxids[1], Num(1e300)));
  EXPECT_EQ(BuildError(fees),
            "the treasury output does not match the block reward: coinbasevalue 5000000000, "
            "fees 18446744073709551614, so 5% of the subsidy is -922337203435477580 but the node "
            "says 250000000. Refusing to build a coinbase on that.");

  JsonValue value = Template();
  value.object["coinbasevalue"] = Num(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(BuildError(value), "the node reported a nonsensical treasury amount");
}

TEST(BuildBlockTemplate, TagAndScriptSigLimits) {
  EXPECT_NO_THROW(Build(Template(), std::string(60, 't')));
  EXPECT_EQ(BuildError(Template(), std::string(61, 't')), "the coinbase signature is too long");
  // An empty tag adds no push at all.
  EXPECT_EQ(Build(Template(), "").job.coinb1.size(), 45u);

  // 3-byte height push + 12-byte tag push + 4-byte extranonce2 leaves 81 for extranonce1.
  EXPECT_NO_THROW(Build(Template(), kTag, Bytes(81, 1)));
  EXPECT_EQ(BuildError(Template(), kTag, Bytes(82, 1)),
            "the coinbase scriptSig would be 101 bytes; consensus caps it at 100");
}

TEST(BuildBlockTemplate, FieldFailures) {
  const std::string missing_seed =
      "getblocktemplate returned no randomx_seedhash. Without it the miner cannot know which "
      "RandomX key this height needs, and every hash would be computed against the wrong one.";
  struct Case {
    const char* member;
    JsonValue value;  // Null: member removed
    std::string want;
  };
  const Case cases[] = {
      {"bits", Str("1d00ff"), "bits was not four bytes"},
      {"bits", JsonValue(), "bits was not four bytes"},
      {"bits", Str("1d00ffzz"), "'z' is not hex"},
      {"randomx_seedhash", JsonValue(), missing_seed},
      {"randomx_seedhash", Str(std::string(62, '0')), missing_seed},
      {"previousblockhash", JsonValue(), "previousblockhash was not 32 bytes"},
      {"previousblockhash", Str(std::string(66, '0')), "previousblockhash was not 32 bytes"},
      {"transactions", JsonValue(), ""},  // no transactions at all is fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    JsonValue t = Template();
    if (c.value.type == JsonType::Null)
      t.object.erase(c.member);
    else
      t.object[c.member] = c.value;
    EXPECT_EQ(BuildError(t), c.want.empty() ? "(no error)" : c.want);
  }

  JsonValue short_txid = Template();
  short_txid.object["transactions"].array.push_back(Transaction(std::string(62, '1'), Num(0)));
  EXPECT_EQ(BuildError(short_txid), "a template txid was not 32 bytes");

  // The payout address is decoded for this network; its message passes through unchanged.
  EXPECT_THROW(BuildBlockTemplate(Template(), "kuv1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnl7puz9",
                                  AddressNetworkFor("regtest"), kTag, kExtranonce1, 4),
               std::runtime_error);
}

TEST(BuildBlockTemplate, TransactionsBeyondOneBlockAreRefused) {
  // Counted by their bytes, each at least 60 (no transaction is smaller), up to 4,000,000.
  struct Case {
    const char* name;
    size_t count;
    size_t data_bytes;
    bool fits;
  };
  const Case cases[] = {
      {"tiny ones, as many as fit", 66666, 1, true},
      {"tiny ones, one more", 66667, 1, false},
      {"one of exactly a block", 1, 4000000, true},
      {"one a byte over", 1, 4000001, false},
      {"two halves and a byte", 2, 2000001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue t = Template();
    const std::string data(c.data_bytes * 2, 'a');
    for (size_t i = 0; i < c.count; ++i) {
      char txid[65];
      std::snprintf(txid, sizeof txid, "%064zx", i + 1);
      t.object["transactions"].array.push_back(Transaction(txid, Num(0), data));
    }
    t.object["devfee"].object["amount"] = Num(250000000.0);
    const std::string error = BuildError(t);
    EXPECT_EQ(error, c.fits ? "(no error)"
                            : "the template's " + std::to_string(c.count) +
                                  " transactions come to more than the 4000000 bytes a block "
                                  "can hold, so every block built from it would be refused");
  }
}

// --- SoloContext -------------------------------------------------------------------------

// A client that nothing listens behind: every node call fails with "cannot reach".
NodeRpcClient UnreachableNode() {
  NodeRpcClient rpc;
  rpc.host = "127.0.0.1";
  rpc.port = 1;
  rpc.credentials.user = "u";
  return rpc;
}

JsonValue TemplateWith(const std::string& prev, int64_t height, size_t transactions,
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
    for (const auto& h : context.held) ids.push_back(h.job_id);
    return ids;
  }
};

TEST_F(SoloContextTest, ConstructionDrawsFourExtranonceBytes) {
  EXPECT_EQ(context.extranonce1.size(), 4u);
  EXPECT_FALSE(context.has_template);
  EXPECT_EQ(context.work_counter, 0u);
}

TEST_F(SoloContextTest, SameWorkKeepsTheJobAndNewWorkGetsANewOne) {
  Adopt(TemplateWith(kPrevA, 1000, 1));
  EXPECT_TRUE(context.tip_changed);
  EXPECT_EQ(context.current.job.job_id, "1000.1");
  EXPECT_EQ(context.current.job.extranonce1, context.extranonce1);

  JsonValue later = TemplateWith(kPrevA, 1000, 1);
  later.object["curtime"] = Num(1700000099);
  Adopt(later);
  EXPECT_FALSE(context.tip_changed);
  EXPECT_EQ(context.current.job.job_id, "1000.1");
  EXPECT_EQ(context.current.job.ntime, 1700000099u);

  Adopt(TemplateWith(kPrevA, 1000, 2));
  EXPECT_FALSE(context.tip_changed);
  EXPECT_EQ(context.current.job.job_id, "1000.2");
  // Adopting holds nothing: only work handed out is held.
  EXPECT_EQ(HeldIds(), std::vector<std::string>{});

  // Same previous block but another height is a tip change too.
  Adopt(TemplateWith(kPrevA, 1001, 2));
  EXPECT_TRUE(context.tip_changed);
  EXPECT_EQ(context.current.job.job_id, "1001.3");
}

TEST_F(SoloContextTest, AFailedRefreshChangesNothing) {
  std::string error;
  EXPECT_FALSE(context.RefreshFrom(Obj(), error));
  EXPECT_FALSE(context.has_template);
  EXPECT_EQ(context.work_counter, 0u);

  HandOut(TemplateWith(kPrevA, 1000, 0));
  JsonValue bad = TemplateWith(kPrevB, 1001, 0);
  bad.object["bits"] = Str("");
  EXPECT_FALSE(context.RefreshFrom(bad, error));
  EXPECT_EQ(error, "bits was not four bytes");
  EXPECT_EQ(context.current.previous_block_hash, kPrevA);
  EXPECT_EQ(context.work_counter, 1u);
  EXPECT_TRUE(context.tip_changed);
  EXPECT_EQ(HeldIds(), std::vector<std::string>{"1000.1"});

  // The node call itself failing is reported the same way.
  EXPECT_FALSE(context.Refresh(error));
  EXPECT_NE(error.find("cannot reach the node at 127.0.0.1:1"), std::string::npos) << error;
  EXPECT_EQ(context.current.job.job_id, "1000.1");
}

TEST_F(SoloContextTest, OnlyWorkHandedOutOnTheTwoNewestTipsIsHeld) {
  HandOut(TemplateWith(kPrevA, 1000, 0));
  // A busy mempool on the same tip: new work each time, none of it hashed or held.
  for (int i = 0; i < 50; ++i) Adopt(TemplateWith(kPrevA, 1000, 1, i));
  EXPECT_EQ(HeldIds(), std::vector<std::string>{"1000.1"});
  HandOut(TemplateWith(kPrevB, 1001, 0));
  for (int i = 0; i < 50; ++i) Adopt(TemplateWith(kPrevB, 1001, 1, i));
  EXPECT_EQ(HeldIds(), (std::vector<std::string>{"1000.1", "1001.52"}));
  HandOut(TemplateWith(kPrevC, 1002, 0));
  EXPECT_EQ(HeldIds(), (std::vector<std::string>{"1001.52", "1002.103"}));
  EXPECT_EQ(context.newest_tip, kPrevC);
  EXPECT_EQ(context.previous_tip, kPrevB);

  // Handing the same job out again holds it once; going back to an older tip counts as a
  // new tip.
  context.HoldCurrent();
  HandOut(TemplateWith(kPrevA, 1000, 0));
  EXPECT_EQ(HeldIds(), (std::vector<std::string>{"1002.103", "1000.104"}));
}

TEST_F(SoloContextTest, HeldHistoryIsBoundedInEntriesAndBytesButKeepsTheNewest) {
  for (int i = 0; i < 10; ++i) HandOut(TemplateWith(kPrevA, 1000, 1, i));
  std::vector<std::string> ids = HeldIds();
  ASSERT_EQ(ids.size(), kHeldTemplateLimit);
  EXPECT_EQ(ids.front(), "1000.3");
  EXPECT_EQ(ids.back(), "1000.10");

  // Bytes: templates larger than any block can be (made by hand here; the node's are
  // refused) show the byte bound on its own.
  const auto hand_out_bytes = [&](const std::string& prev, int64_t height, size_t bytes) {
    Adopt(TemplateWith(prev, height, 1, int(height)));
    context.current.transactions[0].data.assign(bytes, 0xab);
    context.HoldCurrent();
  };
  hand_out_bytes(kPrevB, 1001, 30 << 20);
  hand_out_bytes(kPrevC, 1002, 30 << 20);
  EXPECT_EQ(HeldIds().size(), 2u);  // the tip change dropped the work on kPrevA
  hand_out_bytes(kPrevC, 1003, 30 << 20);
  EXPECT_EQ(HeldIds(), (std::vector<std::string>{"1002.12", "1003.13"}));
  {
    std::lock_guard<std::mutex> guard(context.held_mutex);
    EXPECT_LE(context.held_bytes, kHeldTemplateBytes);
    EXPECT_GE(context.held_bytes, size_t(60) << 20);
  }
  // The newest work stays held even alone beyond the bound: the workers are hashing it.
  hand_out_bytes(kPrevC, 1004, 70 << 20);
  EXPECT_EQ(HeldIds(), std::vector<std::string>{"1004.14"});
}

TEST_F(SoloContextTest, SubmitRefusesWorkThatIsNotHeld) {
  HandOut(TemplateWith(kPrevA, 1000, 0));
  StratumJob job = context.current.job;
  job.job_id = "999.7";
  try {
    context.SubmitBlock(job, Bytes(4, 0), 0, nullptr);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "job 999.7 is no longer held, so the transactions it was built from are "
                 "unknown. The block is not sent rather than sent wrong.");
  }
}

TEST_F(SoloContextTest, SubmitRefusesAHeaderThatDiffersFromTheWork) {
  HandOut(TemplateWith(kPrevA, 1000, 0));
  const Bytes extranonce2 = {0, 0, 0, 1};
  uint8_t rebuilt[80];
  context.current.job.BuildHeader(extranonce2, rebuilt);
  WriteLE32(rebuilt + 76, 42);
  const uint8_t zeros[80] = {};
  std::string block_hex = "untouched";
  try {
    context.SubmitBlock(context.current.job, extranonce2, 42, zeros, &block_hex);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "the block does not match the work. The eighty bytes that were hashed are\n    " +
                  std::string(160, '0') + "\nand rebuilding them from the same job gave\n    " +
                  ToHex(rebuilt, 80) +
                  "\nThe block is not sent: its proof of work is for the first header and it "
                  "carries the second.");
  }
  EXPECT_EQ(block_hex, "untouched");
}

TEST_F(SoloContextTest, SubmitRebuildsOlderWorkWithItsOwnTransactions) {
  HandOut(TemplateWith(kPrevA, 1000, 1));
  const StratumJob older = context.current.job;
  // The mempool churns on the same tip, then the tip moves: the work being hashed on the
  // previous tip still becomes its own block.
  for (int i = 0; i < 20; ++i) Adopt(TemplateWith(kPrevA, 1000, 3, i));
  ASSERT_EQ(context.current.transactions.size(), 3u);
  HandOut(TemplateWith(kPrevB, 1001, 2));

  const Bytes extranonce2 = {0, 0, 0, 2};
  uint8_t header[80];
  older.BuildHeader(extranonce2, header);
  WriteLE32(header + 76, 0x01020304);
  std::string block_hex;
  // The block is serialised before the node is asked; the node here is unreachable.
  EXPECT_THROW(context.SubmitBlock(older, extranonce2, 0x01020304, header, &block_hex),
               std::runtime_error);
  EXPECT_EQ(block_hex, ToHex(header, 80) + "02" + ToHex(WitnessCoinbase(older, extranonce2)) + "ab");
}

TEST_F(SoloContextTest, ProposalIsTheCurrentTemplateWithZeroExtranonceAndNonce) {
  try {
    context.CheckProposal();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "there is no template to check");
  }

  Adopt(TemplateWith(kPrevA, 1000, 0));
  std::string block_hex;
  EXPECT_THROW(context.CheckProposal(&block_hex), std::runtime_error);
  uint8_t header[80];
  context.current.job.BuildHeader(Bytes(4, 0), header);
  EXPECT_EQ(block_hex.substr(152, 8), "00000000");
  EXPECT_EQ(block_hex,
            ToHex(header, 80) + "01" + ToHex(WitnessCoinbase(context.current.job, Bytes(4, 0))));

  Adopt(TemplateWith(kPrevA, 1000, 300));
  EXPECT_THROW(context.CheckProposal(&block_hex), std::runtime_error);
  EXPECT_EQ(block_hex.substr(160, 6), "fd2d01");
}

TEST_F(SoloContextTest, WithoutACommitmentBlocksCarryThePlainCoinbase) {
  JsonValue plain = TemplateWith(kPrevA, 1000, 1);
  plain.object.erase("default_witness_commitment");
  HandOut(plain);
  const StratumJob older = context.current.job;
  HandOut(TemplateWith(kPrevA, 1000, 2));  // newer work with a commitment on the same tip

  const Bytes extranonce2 = {0, 0, 0, 3};
  uint8_t header[80];
  older.BuildHeader(extranonce2, header);
  std::string block_hex;
  EXPECT_THROW(context.SubmitBlock(older, extranonce2, 0, header, &block_hex), std::runtime_error);
  const std::string coinbase = ToHex(PlainCoinbase(older, extranonce2));
  EXPECT_EQ(block_hex, ToHex(header, 80) + "02" + coinbase + "ab");
  EXPECT_EQ(coinbase.substr(8, 4), "0100");  // one input right after the version: no marker

  // The newer work has its commitment, so its coinbase keeps the witness.
  context.current.job.BuildHeader(extranonce2, header);
  EXPECT_THROW(context.SubmitBlock(context.current.job, extranonce2, 0, header, &block_hex),
               std::runtime_error);
  EXPECT_EQ(block_hex, ToHex(header, 80) + "03" +
                           ToHex(WitnessCoinbase(context.current.job, extranonce2)) + "abab");

  Adopt(plain);
  EXPECT_THROW(context.CheckProposal(&block_hex), std::runtime_error);
  context.current.job.BuildHeader(Bytes(4, 0), header);
  EXPECT_EQ(block_hex, ToHex(header, 80) + "02" +
                           ToHex(PlainCoinbase(context.current.job, Bytes(4, 0))) + "ab");
}

// --- the solution callback and its files -------------------------------------------------

TEST(BlockFileNames, OutsideTextCannotLeaveTheDirectory) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {RejectedBlockFileName(1000, "bad-cb-amount"), "kuv-miner-rejected-1000-bad-cb-amount.hex"},
      {RejectedBlockFileName(7, "high hash: x/../y"), "kuv-miner-rejected-7-high-hash--x----y.hex"},
      {LostBlockFileName(1000, "1000.3"), "kuv-miner-lost-1000-1000.3.txt"},
      {LostBlockFileName(5, "../../etc/x"), "kuv-miner-lost-5-------etc-x.txt"},
      {LostBlockFileName(5, "1..2"), "kuv-miner-lost-5-1--2.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

class InTempDirectory : public SoloContextTest {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kuv-solo-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, old_;
};

std::string ReadFile(const std::string& name) {
  std::ifstream file(name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST_F(InTempDirectory, UnbuildableBlockIsLostAtOnceAndAnUnsentOneAtTheStop) {
  HandOut(TemplateWith(kPrevA, 1000, 0));
  SharedState shared;
  std::atomic<int> submitting{0};
  BlockSubmitter submitter(rpc, shared, submitting, [] {});
  const SolutionCallback callback = MakeSoloSolutionCallback(context, shared, submitter);

  StratumJob job = context.current.job;
  EXPECT_FALSE(callback(job, Bytes{1, 2, 3, 4}, 99, false, nullptr));  // a share: ignored
  EXPECT_EQ(shared.lost.load(), 0u);

  job.job_id = "1000.77";
  uint8_t header[80] = {};
  header[0] = 0xab;
  EXPECT_FALSE(callback(job, Bytes{1, 2, 3, 4}, 4294967295u, true, header));
  EXPECT_EQ(shared.lost.load(), 1u);
  EXPECT_EQ(submitting.load(), 0);
  EXPECT_EQ(ReadFile("kuv-miner-lost-1000-1000.77.txt"),
            "height 1000\njob 1000.77\nextranonce2 01020304\nnonce 4294967295\nheader ab" +
                std::string(158, '0') +
                "\nreason job 1000.77 is no longer held, so the transactions it was built from "
                "are unknown. The block is not sent rather than sent wrong.\n");

  // A multi-line reason is written on one line, and without a header line 5 is bare.
  const Bytes extranonce2 = {0, 0, 0, 9};
  const uint8_t zeros[80] = {};
  EXPECT_FALSE(callback(context.current.job, extranonce2, 5, true, zeros));
  const std::string mismatch = ReadFile("kuv-miner-lost-1000-1000.1.txt");
  EXPECT_NE(mismatch.find("\nreason the block does not match the work. The eighty bytes that "
                          "were hashed are / " +
                          std::string(160, '0') + " / and rebuilding them"),
            std::string::npos)
      << mismatch;
  std::remove("kuv-miner-lost-1000-1000.1.txt");

  // The node is unreachable: the block waits for another try, and at the stop it is written
  // down with the whole block, a second one of the same job beside it.
  std::thread run(&BlockSubmitter::Run, &submitter);
  const Bytes sent = context.BuildBlock(context.current.job, extranonce2, 5, nullptr);
  EXPECT_FALSE(callback(context.current.job, extranonce2, 5, true, nullptr));
  EXPECT_FALSE(callback(context.current.job, extranonce2, 5, true, nullptr));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(shared.lost.load(), 2u);
  submitter.Stop();
  run.join();
  EXPECT_EQ(shared.lost.load(), 4u);
  EXPECT_EQ(submitting.load(), 0);
  for (const char* name : {"kuv-miner-lost-1000-1000.1.txt", "kuv-miner-lost-1000-1000.1-2.txt"}) {
    SCOPED_TRACE(name);
    std::stringstream text(ReadFile(name));
    std::string line;
    for (int i = 0; i < 6; ++i) std::getline(text, line);
    EXPECT_EQ(line.rfind("reason the miner stopped while the node had not taken the block; the "
                         "last try: cannot reach the node at 127.0.0.1:1",
                         0),
              0u)
        << line;
    std::getline(text, line);
    EXPECT_EQ(line, "block " + ToHex(sent));
    EXPECT_FALSE(std::getline(text, line));
  }
}

}  // namespace
}  // namespace kuv
