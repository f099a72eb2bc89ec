// Fuzzes BuildBlockTemplate with arbitrary JSON as the node's getblocktemplate result. Any
// outcome must be a std::runtime_error, or work whose coinbase (coinb1 || extranonce1 ||
// extranonce2 || coinb2) is one well-formed transaction and whose merkle branch has the
// length the transaction count calls for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "solo/address.h"
#include "solo/block_template.h"

namespace {

const char kPayout[] = "kuvrt1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysn9zc2ax";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "block_template_fuzz: %s\n", what);
  std::abort();
}

// Cursor over bytes it only references, so they must outlive it. `pos` never passes the end: each
// advance goes through Take, which aborts the run when too little is left.
struct Reader {
  const kuv::Bytes& bytes;
  size_t pos = 0;

  void Take(size_t n) {
    // Compared with what is left rather than as `pos + n`, which an 8-byte length could overflow;
    // `pos` never exceeds the size, so the subtraction cannot wrap.
    if (n > bytes.size() - pos) Fail("the coinbase is truncated");
    pos += n;
  }
  // Reads a little-endian length: a first byte below 0xfd is the value itself, otherwise it
  // selects 2, 4 or 8 following bytes. For example, fd 2c 01 gives 0x2c + (0x01 << 8) = 300.
  uint64_t CompactSize() {
    Take(1);
    const uint8_t first = bytes[pos - 1];
    if (first < 0xfd) return first;
    const size_t width = first == 0xfd ? 2 : first == 0xfe ? 4 : 8;
    Take(width);
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t(bytes[pos - width + i]) << (8 * i);
    return value;
  }
};

// version, inputs (prevout, script, sequence), outputs (value, script), lock time; nothing
// may be left over.
void CheckTransaction(const kuv::Bytes& tx, size_t expected_outputs) {
  Reader reader{tx};
  reader.Take(4);
  if (reader.CompactSize() != 1) Fail("the coinbase must have exactly one input");
  reader.Take(36);
  const uint64_t script_sig = reader.CompactSize();
  if (script_sig > 100) Fail("the scriptSig is over 100 bytes");
  reader.Take(script_sig);
  reader.Take(4);
  const uint64_t outputs = reader.CompactSize();
  // Checked before the loop, which therefore runs at most `expected_outputs` times.
  if (outputs != expected_outputs) Fail("unexpected output count");
  for (uint64_t i = 0; i < outputs; ++i) {
    reader.Take(8);
    reader.Take(reader.CompactSize());
  }
  reader.Take(4);
  if (reader.pos != tx.size()) Fail("bytes left after the lock time");
}

// Siblings needed to climb from the coinbase to the root, where `transactions` leaves the coinbase
// out: 0 gives 0, 3 gives 2 (levels 3, 1) and 4 gives 3 (levels 4, 2, 1).
size_t BranchLength(size_t transactions) {
  size_t length = 0;
  for (size_t level = transactions; level > 0; level = level / 2) {
    ++length;
    if (level == 1) break;
  }
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kuv::JsonValue value;
  std::string error;
  if (!kuv::ParseJson(std::string(reinterpret_cast<const char*>(data), size), value, error))
    return 0;
  static const kuv::AddressNetwork network = kuv::AddressNetworkFor("regtest");
  const kuv::Bytes extranonce1 = {1, 2, 3, 4};
  kuv::BlockTemplate built;
  // Only std::runtime_error counts as a refusal; another exception type escapes and ends the run
  // as a crash.
  try {
    built = kuv::BuildBlockTemplate(value, kPayout, network, "/kuv-miner/", extranonce1, 4);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const kuv::StratumJob& job = built.job;
  if (!job.ready || job.extranonce1 != extranonce1 || job.extranonce2_size != 4)
    Fail("the job is not filled");
  kuv::Bytes coinbase = job.coinb1;
  coinbase.insert(coinbase.end(), extranonce1.begin(), extranonce1.end());
  // Zeros stand in for the miner's extranonce2, at the 4 bytes requested above.
  coinbase.insert(coinbase.end(), 4, 0);
  coinbase.insert(coinbase.end(), job.coinb2.begin(), job.coinb2.end());
  // A non-empty commitment in the template calls for one more output.
  const bool commitment = !kuv::StringOrEmpty(value.Get("default_witness_commitment")).empty();
  CheckTransaction(coinbase, commitment ? 3 : 2);
  if (job.merkle_branch.size() != BranchLength(built.transactions.size()))
    Fail("the merkle branch length does not fit the transaction count");
  return 0;
}
