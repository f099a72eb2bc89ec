/*
 * Pins down, byte for byte, what is built from a pool's job: the 80-byte block header, the
 * coinbase in its witness form, the previous hash in header order and the height read from the
 * coinbase. Most cases start from one fixed job and compare hex text, so every offset into a
 * header string is twice the byte offset.
 */
#include "mining/stratum_job.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kuv {
namespace {

// A failed parse is recorded with EXPECT because the ASSERT macros cannot be used in a function
// that returns a value; the test then carries on with whatever `out` holds.
Bytes Hex(const std::string& text) {
  Bytes out;
  EXPECT_TRUE(TryParseHex(text, out)) << text;
  return out;
}

// A job whose header was computed independently (Python hashlib) for extranonce2 00000001.
StratumJob KnownJob() {
  StratumJob job;
  job.coinb1 =
      Hex("01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff0f0340"
          "0d03042f6b762f");
  job.coinb2 = Hex("ffffffff0100f2052a01000000016a00000000");
  job.extranonce1 = Hex("f000000d");
  job.merkle_branch.resize(2);
  job.merkle_branch[0].fill(0x11);
  job.merkle_branch[1].fill(0x22);
  // Counting bytes make any reordering visible: the expected header shows them as 00 01 02 and so
  // on, copied without reversal.
  for (int i = 0; i < 32; ++i) job.prevhash[size_t(i)] = uint8_t(i);
  job.version = 0x20000000;
  // 0x6553f100, which the header stores little-endian as 00f15365.
  job.ntime = 1700000000;
  job.nbits = 0x1e00ffff;
  return job;
}

std::string HeaderHex(const StratumJob& job, const Bytes& extranonce2) {
  // Left uninitialised, so BuildHeader has to write all 80 bytes, including the zero nonce at the
  // end.
  uint8_t header[80];
  job.BuildHeader(extranonce2, header);
  return ToHex(header, 80);
}

TEST(BuildHeader, MatchesIndependentlyComputedHeader) {
  EXPECT_EQ(HeaderHex(KnownJob(), Hex("00000001")),
            "00000020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fc5d88a89e0"
            "6258766c5d14e5bbb1dc7200346339e0fd50cf56ab09224060323f00f15365ffff001e00000000");
}

// With no branch nodes to fold in, the coinbase hash itself becomes the root. It sits at bytes 36
// to 67, hence 64 digits from position 72.
TEST(BuildHeader, EmptyBranchGivesTheCoinbaseTxidAsRoot) {
  StratumJob job = KnownJob();
  job.merkle_branch.clear();
  EXPECT_EQ(HeaderHex(job, Hex("00000001")).substr(72, 64),
            "3fbd72abde0b391b226d5c16e0dc1873cc30af0d76b453e35141fb3f39856304");
}

TEST(BuildHeader, ExtranonceChangesOnlyTheRootAndNtimeOnlyItsField) {
  const StratumJob job = KnownJob();
  const std::string base = HeaderHex(job, Hex("00000001"));
  const std::string other_extranonce = HeaderHex(job, Hex("00000002"));
  for (size_t i = 0; i < 160; ++i) {
    const bool in_root = i >= 72 && i < 136;
    if (!in_root) {
      EXPECT_EQ(base[i], other_extranonce[i]) << i;
    }
  }
  // Without this check the loop above would also pass if the extranonce had no effect at all.
  EXPECT_NE(base.substr(72, 64), other_extranonce.substr(72, 64));

  StratumJob later = job;
  later.ntime += 1;
  const std::string other_time = HeaderHex(later, Hex("00000001"));
  for (size_t i = 0; i < 160; ++i) {
    const bool in_time = i >= 136 && i < 144;
    if (!in_time) {
      EXPECT_EQ(base[i], other_time[i]) << i;
    }
  }
  EXPECT_NE(base.substr(136, 8), other_time.substr(136, 8));
}

// The smallest input allowed: four version bytes, four lock time bytes and no extranonces. What is
// added stands out: marker and flag 0001, then one witness item (01) of 32 bytes (20), all zero.
TEST(WitnessCoinbase, MinimalHalvesGiveMarkerWitnessAndLockTime) {
  StratumJob job;
  job.coinb1 = Hex("01000000");
  job.coinb2 = Hex("00000000");
  EXPECT_EQ(ToHex(WitnessCoinbase(job, {})),
            std::string("01000000") + "0001" + "01" + "20" + std::string(64, '0') + "00000000");
}

TEST(WitnessCoinbase, PlacesExtranoncesBeforeTheWitness) {
  const StratumJob job = KnownJob();
  const std::string legacy = ToHex(job.coinb1) + "f000000d" + "00000001" + ToHex(job.coinb2);
  const std::string witness = ToHex(WitnessCoinbase(job, Hex("00000001")));
  // The lock time is the last 4 bytes, or 8 hex digits. The witness goes in just before it, and
  // the marker right after the 8 digits of the version.
  const size_t lock_time = legacy.size() - 8;
  EXPECT_EQ(witness, legacy.substr(0, 8) + "0001" + legacy.substr(8, lock_time - 8) + "0120" +
                         std::string(64, '0') + legacy.substr(lock_time));
}

TEST(WitnessCoinbase, RefusesHalvesShorterThanFourBytes) {
  StratumJob job;
  job.coinb1 = Hex("010000");
  job.coinb2 = Hex("00000000");
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message, then rethrows so that EXPECT_THROW can still see
          // the exception and check its type.
          WitnessCoinbase(job, {});
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "the coinbase halves are too short to be real");
          throw;
        }
      },
      std::runtime_error);
  // Now the first half is long enough and the second is a byte short, which shows that each half
  // is checked by itself.
  job.coinb1 = Hex("01000000");
  job.coinb2 = Hex("000000");
  EXPECT_THROW(WitnessCoinbase(job, {}), std::runtime_error);
}

// Whole groups change places while the bytes inside each keep their order: 6fe28c0a moves from
// last to first, and the leading 00000000 ends up last.
TEST(PrevhashFromPool, ReversesTheOrderOfTheFourByteGroups) {
  // Display order 000000000019d668...0a8ce26f; the pool sends each group byte-swapped.
  const Hash32 header_order =
      PrevhashFromPool(Hex("0000000068d61900e15a089c931e8365ae63f74fc1a6a246b6f1b3726fe28c0a"));
  EXPECT_EQ(HashToHex(header_order.data()),
            "6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000");
}

TEST(HeightFromCoinb1, ReadsTheHeightPushOrZero) {
  // version, one input, null previous output, script length
  const std::string prefix =
      std::string("01000000") + "01" + std::string(64, '0') + "ffffffff" + "20";
  struct Case {
    const char* name;
    std::string coinb1;
    int64_t want;
  };
  // The prefix is 4 + 1 + 32 + 4 + 1 = 42 bytes, so the push length is the byte at index 42.
  // Lengths 1, 3 and 4 are read as little-endian numbers: 40 0d 03 is 0x030d40, or 200000. Four ff
  // bytes must give 4294967295 and not -1, so the value is unsigned. A missing length, a length of
  // 0 or 5, or a push running past the end gives 0.
  const Case cases[] = {
      {"three-byte push", prefix + "03400d03", 200000},
      {"one-byte push", prefix + "0110", 16},
      {"four-byte push", prefix + "04ffffffff", 4294967295},
      {"42 bytes only", prefix, 0},
      {"push length 0", prefix + "00aabbcc", 0},
      {"push length 5", prefix + "05aabbccddee", 0},
      {"push longer than coinb1", prefix + "03400d", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeightFromCoinb1(Hex(c.coinb1)), c.want);
  }
}

}  // namespace
}  // namespace kuv
