/*
 * Compares SHA-256, prevhash byte order, target conversion and RandomX against known answers and
 * prints a line for each comparison. One Checker is passed through the groups in turn and
 * remembers whether anything failed, so a mismatch doesn't stop later checks. Only a RandomX setup
 * failure ends the run early, without a verdict line.
 */
#include "tools/self_test.h"

#include <randomx.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/sha256.h"
#include "base/target.h"
#include "mining/stratum_job.h"

namespace kuv {
namespace {

constexpr const char* kGenesisHeader =
    "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27a"
    "c72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c";
// The double SHA-256 of the header above, in display order with the zero bytes first. The
// byte-order check also starts from it.
constexpr const char* kGenesisDisplay =
    "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f";

struct Checker {
  // Goes to false on the first mismatch and is never set back, so a later pass can't hide an
  // earlier failure.
  bool all_passed = true;

  void Heading(const char* name) { std::printf("\n%s%s%s\n", Colour(kBold), name, Colour(kReset)); }

  // The comparison is on text, so the expected hex must match the lower-case form of the
  // converters exactly.
  void Check(const std::string& label, const std::string& got, const std::string& want) {
    if (got == want) {
      std::printf("  %sok%s    %s\n", Colour(kGreen), Colour(kReset), label.c_str());
    } else {
      all_passed = false;
      std::printf("  %sFAIL%s  %s\n        got  %s\n        want %s\n", Colour(kRed),
                  Colour(kReset), label.c_str(), got.c_str(), want.c_str());
    }
  }
};

// Goes through Update and Final, while the empty-string check uses the one-shot Sha256Digest, so
// both ways in are covered.
std::string StreamingSha256(const std::string& text) {
  Sha256 context;
  context.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  uint8_t digest[32];
  context.Final(digest);
  return HashToHex(digest);
}

std::string Reversed(const Bytes& bytes) {
  Bytes copy(bytes.rbegin(), bytes.rend());
  return ToHex(copy);
}

std::string TargetHex(const Target& target) { return HashToHex(target.data()); }

void CheckSha256(Checker& checker) {
  checker.Heading("SHA-256");
  uint8_t digest[32];
  // Gives the zero-length call a valid pointer instead of null.
  const uint8_t nothing = 0;
  Sha256Digest(&nothing, 0, digest);
  checker.Check("empty string", HashToHex(digest),
                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  checker.Check("\"abc\"", StreamingSha256("abc"),
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The message is 56 bytes; with the padding byte and the 8-byte length that makes 65, one more
  // than a 64-byte block holds.
  checker.Check("two-block message",
                StreamingSha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  Bytes header;
  // Stays empty if the header doesn't parse, so the check below then fails instead of comparing a
  // stale digest.
  std::string got;
  if (TryParseHex(kGenesisHeader, header)) {
    Sha256d(header.data(), header.size(), digest);
    got = DisplayHex(digest);
  }
  checker.Check("SHA256d of a real 80-byte header", got, kGenesisDisplay);
}

void CheckByteOrder(Checker& checker, const PrevhashRule& prevhash_rule) {
  checker.Heading("Byte order");
  Bytes display;
  TryParseHex(kGenesisDisplay, display);
  // The pool's form: each 4-byte group of the display-order hash byte-swapped in place.
  Bytes pool_form = display;
  // The last display group 0a8ce26f becomes 6fe28c0a here. A correct rule moves it to the front,
  // where the fully reversed hash begins. The loop relies on the constant parsing to 32 bytes,
  // eight groups of four.
  for (size_t group = 0; group < 8; ++group)
    std::reverse(pool_form.begin() + 4 * group, pool_form.begin() + 4 * group + 4);
  const Hash32 header_order = prevhash_rule(pool_form);
  checker.Check("stratum prevhash -> header bytes", HashToHex(header_order.data()),
                Reversed(display));
}

void CheckTargets(Checker& checker) {
  checker.Heading("Targets");
  checker.Check("difficulty 1", TargetHex(TargetFromDifficulty(1.0)),
                "00000000" + std::string(56, 'f'));
  // Doubling the difficulty halves the target, so the first digit after the eight zeros drops from
  // f to 7.
  checker.Check("difficulty 2", TargetHex(TargetFromDifficulty(2.0)),
                "000000007" + std::string(55, 'f'));
  // The top byte 0x1d is a length of 29 bytes: three zero bytes, then 00ffff, then 26 zero bytes.
  // Unlike difficulty 1 above, the tail is zeros and not f digits.
  checker.Check("nBits 0x1d00ffff", TargetHex(TargetFromBits(0x1d00ffff)),
                "00000000ffff" + std::string(52, '0'));
  // Length 0x20 is the full 32 bytes, so the digits 7fffff come first with no leading zeros.
  checker.Check("nBits 0x207fffff", TargetHex(TargetFromBits(0x207fffff)),
                "7fffff" + std::string(58, '0'));
}

// False when RandomX could not even be set up; the verdict line is skipped then.
bool CheckRandomX(Checker& checker) {
  checker.Heading("RandomX");
  const randomx_flags flags = randomx_get_flags();
  randomx_cache* cache = randomx_alloc_cache(flags);
  if (cache == nullptr) {
    std::printf("  %sFAIL%s  could not allocate the cache\n", Colour(kRed), Colour(kReset));
    return false;
  }
  // The cache must be filled before a VM is created on it. No dataset is passed, so the VM hashes
  // from the cache alone.
  randomx_init_cache(cache, "test key 000", 12);
  randomx_vm* vm = randomx_create_vm(flags, cache, nullptr);
  if (vm == nullptr) {
    randomx_release_cache(cache);
    std::printf("  %sFAIL%s  could not create a VM\n", Colour(kRed), Colour(kReset));
    return false;
  }
  uint8_t hash[32];
  randomx_calculate_hash(vm, "This is a test", 14, hash);
  checker.Check("official test vector 1a", HashToHex(hash),
                "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f");
  randomx_calculate_hash(vm, "Lorem ipsum dolor sit amet", 26, hash);
  checker.Check("official test vector 1b", HashToHex(hash),
                "300a0adb47603dedb42228ccb2b211104f4da45af709cd7547cd049e9489c969");
  // The VM uses the cache, so it is destroyed first. A wrong hash still returns true here, as the
  // checker has already recorded it.
  randomx_destroy_vm(vm);
  randomx_release_cache(cache);
  return true;
}

}  // namespace

bool SelfTest() { return SelfTest(PrevhashFromPool); }

bool SelfTest(const PrevhashRule& prevhash_rule) {
  Checker checker;
  CheckSha256(checker);
  CheckByteOrder(checker, prevhash_rule);
  CheckTargets(checker);
  // The setup failures print their own FAIL line without touching all_passed, so false has to be
  // returned directly.
  if (!CheckRandomX(checker)) {
    std::fflush(stdout);
    return false;
  }
  std::printf("\n%s\n", checker.all_passed ? "All self-tests passed." : "SELF-TEST FAILED.");
  std::fflush(stdout);
  return checker.all_passed;
}

}  // namespace kuv
