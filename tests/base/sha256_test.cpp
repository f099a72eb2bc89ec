/*
 * Checks the SHA-256 functions against published digests, against Python's hashlib and against
 * each other. The same input goes through the one-shot call and through a context fed in pieces,
 * which must agree whatever the piece size. The double hash and its form for two 32-byte halves
 * are compared in the same way.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"

namespace kuv {
namespace {

std::string Digest(const std::string& text) {
  uint8_t out[32];
  Sha256Digest(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  return HashToHex(out);
}

std::string Streamed(const std::string& text) {
  Sha256 context;
  context.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  uint8_t out[32];
  context.Final(out);
  return HashToHex(out);
}

TEST(Sha256, Fips180KnownAnswersInBothForms) {
  struct Case {
    const char* name;
    std::string input;
    const char* want;
  };
  // Padding adds at least nine bytes, a marker and the eight-byte length. 56 + 9 is 65, one more
  // than a block holds, so that message spills into a second block, and 112 + 9 still fits into
  // two.
  const Case kCases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"56-byte message needs two final blocks",
       "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"112-byte message",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Digest(c.input), c.want);
    EXPECT_EQ(Streamed(c.input), c.want);
  }
}

TEST(Sha256, MillionAsStreamedInUnevenChunks) {
  // 999 is no multiple of the 64-byte block, so the buffer is filled to a different point from one
  // call to the next. 1001 full chunks make 999999 bytes, and the last call adds a single one.
  const std::string chunk(999, 'a');
  Sha256 context;
  size_t fed = 0;
  while (fed < 1000000) {
    const size_t n = std::min(chunk.size(), size_t(1000000) - fed);
    context.Update(reinterpret_cast<const uint8_t*>(chunk.data()), n);
    fed += n;
  }
  uint8_t out[32];
  context.Final(out);
  EXPECT_EQ(HashToHex(out), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, DoubleHashOfBitcoinGenesisHeader) {
  Bytes header = ParseHex(
      "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b2"
      "7ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c");
  uint8_t out[32];
  Sha256d(header.data(), header.size(), out);
  // Bitcoin shows hashes with the bytes reversed, which puts the zeros in front; hence DisplayHex
  // here and not HashToHex.
  EXPECT_EQ(DisplayHex(out), "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
}

// Vectors written by hashlib at test time: length, input, sha256, sha256d, and for
// 64-byte inputs also sha256d of the halves as a pair. Every length 0..300 is covered.
TEST(Sha256, AgreesWithPythonHashlibOnEveryLengthUpTo300) {
  const std::string path = ::testing::TempDir() + "kuv_sha256_vectors.txt";
  const std::string command = "python3 " KUV_FIXTURES_DIR "/sha256_vectors.py > '" + path + "'";
  // The test needs a working python3: if the script cannot run, it fails here and is not skipped.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream file(path);
  ASSERT_TRUE(file.good());

  int lines = 0;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    size_t length;
    std::string input_hex, want_single, want_double;
    fields >> length >> input_hex >> want_single >> want_double;
    // The dash stands for the empty input of length 0. An empty field would be skipped by >> and
    // shift the digests one column to the left.
    if (input_hex == "-") input_hex.clear();
    SCOPED_TRACE("length " + std::to_string(length));
    Bytes input;
    ASSERT_TRUE(TryParseHex(input_hex, input));
    ASSERT_EQ(input.size(), length);

    uint8_t out[32];
    Sha256Digest(input.data(), input.size(), out);
    EXPECT_EQ(HashToHex(out), want_single);
    Sha256d(input.data(), input.size(), out);
    EXPECT_EQ(HashToHex(out), want_double);

    // Streaming in chunk sizes that straddle the 64-byte buffer in different ways.
    for (size_t chunk : {size_t(1), size_t(7), size_t(63), size_t(65)}) {
      // A fresh context for each chunk size. For length 0 the loop body does not run, so Final is
      // also tested without any Update.
      Sha256 context;
      for (size_t offset = 0; offset < input.size(); offset += chunk) {
        context.Update(input.data() + offset, std::min(chunk, input.size() - offset));
      }
      context.Final(out);
      EXPECT_EQ(HashToHex(out), want_single) << "chunk " << chunk;
    }

    // Only a 64-byte input splits into two 32-byte halves, and hashing them as a pair must equal
    // the double hash of the whole.
    if (length == 64) {
      Sha256dPair(input.data(), input.data() + 32, out);
      EXPECT_EQ(HashToHex(out), want_double);
    }
    ++lines;
  }
  // Lengths 0 to 300 make 301 lines; a script that wrote fewer would otherwise pass unnoticed.
  EXPECT_EQ(lines, 301);
  std::remove(path.c_str());
}

TEST(Sha256, PairEqualsDoubleHashOfConcatenation) {
  uint8_t a[32], b[32], joined[64];
  // Neither formula wraps: a runs from 1 to 218 and b from 255 down to 162, so the halves differ
  // and swapping them must change the hash.
  for (int i = 0; i < 32; ++i) {
    a[i] = uint8_t(i * 7 + 1);
    b[i] = uint8_t(255 - i * 3);
  }
  std::copy(a, a + 32, joined);
  std::copy(b, b + 32, joined + 32);
  uint8_t pair[32], whole[32], swapped[32];
  Sha256dPair(a, b, pair);
  Sha256d(joined, 64, whole);
  Sha256dPair(b, a, swapped);
  EXPECT_EQ(HashToHex(pair), HashToHex(whole));
  EXPECT_NE(HashToHex(pair), HashToHex(swapped));
}

}  // namespace
}  // namespace kuv
