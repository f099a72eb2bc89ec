/*
 * Checks how a getblocktemplate answer becomes mining work, and how long that work is kept. The
 * first part feeds altered copies of one valid template to the builder and compares the coinbase
 * bytes, merkle branch, amounts and error texts. The coinbase comes in two halves, with
 * extranonce1 and extranonce2 going between them, so many checks read fixed offsets in either
 * half. The second part passes templates to a SoloContext in sequence: adopting one makes it
 * current and may give it a new job id, and holding it is a separate step that keeps its
 * transactions for a later submit.
 */
#include "solo/block_template.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "solo_test_util.h"

namespace kuv {
namespace {

using namespace testing_solo;

BlockTemplate Build(const JsonValue& t, const std::string& tag = kTag,
                    const Bytes& extranonce1 = kExtranonce1, int extranonce2_size = 4) {
  return BuildBlockTemplate(t, kPayout, AddressNetworkFor("regtest"), tag, extranonce1,
                            extranonce2_size);
}

// Turns the outcome into one string, so that tables can compare success and failure alike. Only
// runtime_error is caught: an exception of an unrelated type escapes and fails the test.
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
  // The first half ends inside the scriptSig: 4 bytes version, 1 input count, 36 for the empty
  // outpoint, 1 length, 3 height push and 12 tag push make 57. The length byte 17 is 23, because
  // it also counts the 8 extranonce bytes that are inserted after this half: 3 + 12 + 4 + 4.
  EXPECT_EQ(ToHex(built.job.coinb1),
            "0100000001" + std::string(64, '0') + "ffffffff" + "17" + "02e803" + "0b" +
                "2f6b75762d6d696e65722f");
  EXPECT_EQ(built.job.coinb1.size(), 57u);
  // The second half starts with the input's sequence and the output count. The amounts are 64-bit
  // little-endian: 250000000 for the treasury, then 5000000000 - 250000000 = 4750000000 for the
  // payout, then the commitment output with zero value. The last four bytes are the lock time.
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
  // The builder leaves the id empty; the context assigns it when it adopts the work.
  EXPECT_TRUE(built.job.job_id.empty());
  EXPECT_TRUE(built.witness_coinbase);
}

TEST(BuildBlockTemplate, PrevhashAndSeedAreStoredReversed) {
  JsonValue t = Template();
  t.object["previousblockhash"] = Str("00" + std::string(60, '5') + "ff");
  const BlockTemplate built = Build(t);
  // The node's text has the last byte first, so its closing ff must land at index 0.
  EXPECT_EQ(built.job.prevhash[0], 0xff);
  EXPECT_EQ(built.job.prevhash[31], 0x00);
  EXPECT_EQ(ToHex(built.job.seed_hash),
            "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
}

TEST(BuildBlockTemplate, EmptyWitnessCommitmentGivesTwoOutputs) {
  JsonValue t = Template();
  t.object["default_witness_commitment"] = Str("");
  const BlockTemplate built = Build(t);
  // Index 4 is the output count, right after the four sequence bytes.
  EXPECT_EQ(built.job.coinb2[4], 0x02);
  EXPECT_EQ(ToHex(built.job.coinb2).find("6a24aa21a9ed"), std::string::npos);
  EXPECT_FALSE(built.witness_coinbase);  // a witness without a commitment voids the block
}

TEST(BuildBlockTemplate, MerkleBranchForZeroToFourTransactions) {
  // Expected values computed once with Python's hashlib and cross-checked against a full
  // merkle tree over (coinbase, transactions).
  const std::string t1 = "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a";
  // The branch holds the sibling hashes needed to climb from the coinbase to the root, so it
  // starts with the first transaction and has 0, 1, 2, 2 and 3 entries. When a level has an odd
  // number of nodes the last is paired with itself. With two transactions the second entry is
  // therefore the hash of the second one doubled, and with three it is the hash of the second and
  // third.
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
  // The subsidy is coinbasevalue minus fees, and the treasury amount must be 5% of it, rounded
  // down: (5000000000 - 4000) * 5 / 100 = 249999800. If a transaction has no fee field the subsidy
  // is unknown, and the amount only has to be at least zero and below coinbasevalue. An absent
  // amount counts as zero, which fails the exact check but passes the range check.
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
  // The transaction without a fee makes the builder fall back to the range check. Otherwise 7
  // would be refused, since 5% of 1000 is 50.
  t.object["transactions"].array.push_back(Transaction(kTxids[0], JsonValue()));
  const std::string coinb2 = ToHex(Build(t).job.coinb2);
  // Five bytes, the sequence and the output count, come before the first amount, hence offset 10
  // in hex. The payout is 1000 - 7 = 993, or 0x03e1, which is stored as e103.
  EXPECT_EQ(coinb2.substr(10, 16), "0700000000000000");
  EXPECT_NE(coinb2.find("e103000000000000" + std::string("16") + kPayoutScript), std::string::npos);
}

TEST(BuildBlockTemplate, TreasuryIsOwedBelowItsEndHeightOnly) {
  const std::string missing_message =
      "getblocktemplate returned no `devfee` field. This node is not a KUV node, or is older "
      "than the treasury rule. A coinbase without the treasury output is rejected by consensus "
      "with bad-cb-devfee-amount, so every block built from it would be wasted.";
  const std::string treasury_output = std::string("80b2e60e00000000") + "17" + kTreasuryScript;
  struct Case {
    const char* name;
    double height;
    int devfee;  // 0 missing, 1 Null, 2 the usual one
    std::string want_error;
    std::string want_coinb2_outputs;  // the output count, then the outputs before the commitment
  };
  // The boundary is exclusive: 399999 still requires the field, and 400000 does not. From there a
  // missing or Null devfee drops the treasury output, so the count falls from 03 to 02 and the
  // payout gets the full 5000000000. A devfee that is present is paid at any of these heights.
  const Case cases[] = {
      {"1000 without devfee", 1000, 0, missing_message, ""},
      {"1000 with a Null devfee", 1000, 1, missing_message, ""},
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
    // Offset 8 skips the four sequence bytes. The outputs are compared first and the remainder
    // after them, so an extra or misplaced output fails one of the two checks.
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
  // Heights 0 to 16 use the one-byte opcodes, 00 and 51 to 60. Larger ones are a length byte and
  // the shortest little-endian number. The top bit of the last byte is a sign, so 128 (0x80) needs
  // a zero byte after it and becomes 028000, while 256 becomes 020001.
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
    // Byte 41 is the scriptSig length, and the height push starts right behind it. The sum is
    // extranonce1, height push, extranonce2 and the 12-byte tag push. For height 1000 that is 4 +
    // 3 + 4 + 12 = 23.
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
  // The height is clamped to 2^63 - 1. Its top byte is 7f, so no sign byte is needed and the push
  // is a length of 8 with eight bytes.
  EXPECT_EQ(ToHex(Build(t).job.coinb1.data() + 42, 9), "08ffffffffffffff7f");

  JsonValue nan_height = Template();
  nan_height.object["height"] = Num(std::nan(""));
  // A value that is not a number becomes height 0, which is pushed as the single byte 00.
  EXPECT_EQ(ToHex(Build(nan_height).job.coinb1.data() + 42, 1), "00");

  // Fees far beyond the range neither overflow the sum nor the subsidy.
  JsonValue fees = Template();
  fees.object["transactions"].array.push_back(Transaction(kTxids[0], Num(1e300)));
  fees.object["transactions"].array.push_back(Transaction(kTxids[1], Num(1e300)));
  // Each fee is clamped to 2^63 - 1, and their sum 18446744073709551614 no longer fits a signed
  // 64-bit integer. The subsidy is then -18446744068709551614, and 5% of it, cut towards zero, is
  // the number in the message. Narrower arithmetic would wrap and report something else.
  EXPECT_EQ(BuildError(fees),
            "the treasury output does not match the block reward: coinbasevalue 5000000000, "
            "fees 18446744073709551614, so 5% of the subsidy is -922337203435477580 but the node "
            "says 250000000. Refusing to build a coinbase on that.");

  JsonValue value = Template();
  value.object["coinbasevalue"] = Num(-std::numeric_limits<double>::infinity());
  // Clamped to the lowest integer, the value lies below the treasury amount. The range check
  // answers before the 5% comparison, although no fee is missing.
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
  // A hash has to be 64 hex digits, so 62 and 66 stand for one byte too few and one too many. For
  // bits, a bad digit is reported by the hex decoder with its own message, before the length is
  // judged.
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
  try {
    BuildBlockTemplate(Template(), "kuv1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnl7puz9",
                       AddressNetworkFor("regtest"), kTag, kExtranonce1, 4);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "that is a another chain address (prefix 'kuv'), not a KUV one. Expected "
                 "'kuvrt1...'");
  }
}

TEST(BuildBlockTemplate, TransactionsBeyondOneBlockAreRefused) {
  // Counted by their bytes, each at least 60 (no transaction is smaller), up to 4,000,000.
  struct Case {
    const char* name;
    size_t count;
    size_t data_bytes;
    bool fits;
  };
  // A transaction under 60 bytes is counted as 60: 66666 * 60 = 3999960 fits, and 66667 * 60 =
  // 4000020 does not. This floor limits the number of entries even when each carries almost no
  // data. The last case comes to 4000002.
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
      // Prints the index as 64 zero-padded hex digits, giving each transaction a distinct id of
      // valid length. The 65th byte is the terminator.
      std::snprintf(txid, sizeof txid, "%064zx", i + 1);
      t.object["transactions"].array.push_back(Transaction(txid, Num(0), data));
    }
    // All the fees here are zero, so this is exactly 5% of the full reward. The treasury rule is
    // thereby met, and the size limit alone decides each case.
    t.object["devfee"].object["amount"] = Num(250000000.0);
    const std::string error = BuildError(t);
    EXPECT_EQ(error, c.fits ? "(no error)"
                            : "the template's " + std::to_string(c.count) +
                                  " transactions come to more than the 4000000 bytes a block "
                                  "can hold, so every block built from it would be refused");
  }
}

// --- SoloContext: adopting and holding work ---------------------------------------------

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

  // The transactions and the tip are unchanged and only the time moves. The id stays, while the
  // current job takes the new ntime.
  JsonValue later = TemplateWith(kPrevA, 1000, 1);
  later.object["curtime"] = Num(1700000099);
  Adopt(later);
  EXPECT_FALSE(context.tip_changed);
  EXPECT_EQ(context.current.job.job_id, "1000.1");
  EXPECT_EQ(context.current.job.ntime, 1700000099u);

  // A different set of transactions is new work with the next counter value, but not a tip change.
  Adopt(TemplateWith(kPrevA, 1000, 2));
  EXPECT_FALSE(context.tip_changed);
  EXPECT_EQ(context.current.job.job_id, "1000.2");
  // Adopting holds nothing: only work handed out is held.
  EXPECT_EQ(HeldIds(), std::vector<std::string>{});

  // Same previous block but another height is a tip change too.
  Adopt(TemplateWith(kPrevA, 1001, 2));
  EXPECT_TRUE(context.tip_changed);
  // An id is the height, a dot and the work counter. The counter runs on across heights, so an id
  // does not come back when the chain returns to an earlier height.
  EXPECT_EQ(context.current.job.job_id, "1001.3");
}

TEST_F(SoloContextTest, AFailedRefreshChangesNothing) {
  std::string error;
  EXPECT_FALSE(context.RefreshFrom(Obj(), error));
  EXPECT_FALSE(context.has_template);
  EXPECT_EQ(context.work_counter, 0u);

  HandOut(TemplateWith(kPrevA, 1000, 0));
  // The bad template has another tip and height, so a partial update would show in the checks
  // below. The new template must be built completely before the current state is touched.
  JsonValue bad = TemplateWith(kPrevB, 1001, 0);
  bad.object["bits"] = Str("");
  EXPECT_FALSE(context.RefreshFrom(bad, error));
  EXPECT_EQ(error, "bits was not four bytes");
  EXPECT_EQ(context.current.previous_block_hash, kPrevA);
  EXPECT_EQ(context.work_counter, 1u);
  // Still set by the successful hand-out: a failed refresh does not reset it.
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
  // The first hand-out took number 1 and the fifty adoptions took 2 to 51, so this one is 52. The
  // next fifty lead to 103 for the hand-out after that.
  EXPECT_EQ(HeldIds(), (std::vector<std::string>{"1000.1", "1001.52"}));
  HandOut(TemplateWith(kPrevC, 1002, 0));
  // Tips follow what is handed out, not what is adopted. With kPrevC as the newest, only kPrevB is
  // kept beside it, and the work on kPrevA is dropped.
  EXPECT_EQ(HeldIds(), (std::vector<std::string>{"1001.52", "1002.103"}));
  EXPECT_EQ(context.newest_tip, kPrevC);
  EXPECT_EQ(context.previous_tip, kPrevB);

  // Handing the same job out again holds it once; going back to an older tip counts as a
  // new tip.
  context.HoldCurrent();
  HandOut(TemplateWith(kPrevA, 1000, 0));
  // kPrevA becomes the newest tip again and kPrevC the previous one, so the work on kPrevB goes.
  // The old 1000.1 does not return: the same template gets the new number 104.
  EXPECT_EQ(HeldIds(), (std::vector<std::string>{"1002.103", "1000.104"}));
}

TEST_F(SoloContextTest, HeldHistoryIsBoundedInEntriesAndBytesButKeepsTheNewest) {
  for (int i = 0; i < 10; ++i) HandOut(TemplateWith(kPrevA, 1000, 1, i));
  std::vector<std::string> ids = HeldIds();
  ASSERT_EQ(ids.size(), kHeldTemplateLimit);
  // Ten jobs on one tip exceed the limit, and the oldest go first: numbers 1 and 2 are gone, and 3
  // to 10 remain.
  EXPECT_EQ(ids.front(), "1000.3");
  EXPECT_EQ(ids.back(), "1000.10");

  // Bytes: templates larger than any block can be (made by hand here; the node's are
  // refused) show the byte bound on its own.
  const auto hand_out_bytes = [&](const std::string& prev, int64_t height, size_t bytes) {
    Adopt(TemplateWith(prev, height, 1, int(height)));
    // The data must grow between adopting and holding, because an entry's size is taken when it is
    // held. Enlarging it afterwards would leave held_bytes too small.
    context.current.transactions[0].data.assign(bytes, 0xab);
    context.HoldCurrent();
  };
  hand_out_bytes(kPrevB, 1001, 30 << 20);
  hand_out_bytes(kPrevC, 1002, 30 << 20);
  EXPECT_EQ(HeldIds().size(), 2u);  // the tip change dropped the work on kPrevA
  hand_out_bytes(kPrevC, 1003, 30 << 20);
  // The tip is still kPrevC, so no entry leaves because of its tip. Three entries of 30 MiB would
  // make 90 MiB, and the byte bound removes the oldest, 1001.11.
  EXPECT_EQ(HeldIds(), (std::vector<std::string>{"1002.12", "1003.13"}));
  {
    // held_bytes is read under the mutex of the held list. The inner scope releases it before the
    // next hand-out, since a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> guard(context.held_mutex);
    EXPECT_LE(context.held_bytes, kHeldTemplateBytes);
    EXPECT_GE(context.held_bytes, size_t(60) << 20);
  }
  // The newest work stays held even alone beyond the bound: the workers are hashing it.
  hand_out_bytes(kPrevC, 1004, 70 << 20);
  // Making room removes both older entries, but the removal stops before the newest. A submit for
  // the current job can thus still find its transactions, whatever their size.
  EXPECT_EQ(HeldIds(), std::vector<std::string>{"1004.14"});
}

}  // namespace
}  // namespace kuv
