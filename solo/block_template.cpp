/*
 * Turns the node's block template into mining work and remembers handed-out work so that a solved
 * job can be matched to its transactions. BuildBlockTemplate reads and checks the JSON, then lays
 * the coinbase out as two halves around the extranonces and derives the merkle branch and header
 * fields. SoloContext adopts the result as `current` only when the whole build succeeded.
 * HoldCurrent then copies `current` into the held history, so it has to follow a successful
 * refresh. That history and its byte count are shared with other threads and change only under
 * held_mutex.
 */
#include "solo/block_template.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <utility>

#include "base/numbers.h"
#include "base/sha256.h"

namespace kuv {

namespace {

const char kMissingTreasury[] =
    "getblocktemplate returned no `devfee` field. This node is not a KUV node, or is older "
    "than the treasury rule. A coinbase without the treasury output is rejected by consensus "
    "with bad-cb-devfee-amount, so every block built from it would be wasted.";
// Also thrown when the field is present but does not decode to exactly 32 bytes.
const char kMissingSeed[] =
    "getblocktemplate returned no randomx_seedhash. Without it the miner cannot know which "
    "RandomX key this height needs, and every hash would be computed against the wrong one.";

// "the number, or 0"
int64_t NumberOrZero(const JsonValue& value) {
  // A missing or non-numeric field does not fail here, so callers must cope with 0. An absent
  // height, for one, reads as 0 and therefore still requires "devfee".
  return value.type == JsonType::Number ? TruncateToInt64(value.number) : 0;
}

// Fee sums and the subsidy are carried in 128 bits so that no template can overflow them.
std::string Int128Text(__int128 value) {
  // The digit loop does not run for zero and would leave the text empty.
  if (value == 0) return "0";
  const bool negative = value < 0;
  std::string digits;
  while (value != 0) {
    // The remainder takes the sign of the value, so each digit is flipped by itself and the value
    // is never negated, which would overflow for the smallest one. -57 yields 7, then 5, then the
    // sign, and reversing gives "-57".
    const int digit = int(value % 10);
    digits.push_back(char('0' + (digit < 0 ? -digit : digit)));
    value /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Least significant byte first: 0x0102 with width 4 becomes 02 01 00 00. The width must not exceed
// 8, since a shift by 64 bits is undefined.
void AppendLE(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// One output in transaction format: the amount in 8 bytes, the script's length, the script.
void AppendOutput(Bytes& out, int64_t value, const Bytes& script) {
  AppendLE(out, uint64_t(value), 8);
  WriteCompactSize(out, script.size());
  out.insert(out.end(), script.begin(), script.end());
}

// The input must be no longer than N, because the copy is bounded by the input and not by the
// array. Both callers check for 32 bytes first.
template <size_t N>
std::array<uint8_t, N> Reversed(const Bytes& bytes) {
  std::array<uint8_t, N> out{};
  std::reverse_copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Compares what the miner's work depends on and leaves out ntime, so a template that differs only
// in its clock counts as the same work. The witness commitment needs no test of its own: it is an
// output inside coinb2.
bool SameWork(const BlockTemplate& a, const BlockTemplate& b) {
  if (a.previous_block_hash != b.previous_block_hash || a.job.height != b.job.height ||
      a.job.version != b.job.version || a.job.nbits != b.job.nbits ||
      a.job.seed_hash != b.job.seed_hash || a.job.coinb1 != b.job.coinb1 ||
      a.job.coinb2 != b.job.coinb2 || a.job.merkle_branch != b.job.merkle_branch ||
      a.transactions.size() != b.transactions.size())
    return false;
  // The sizes were found equal above, so one index serves both lists.
  for (size_t i = 0; i < a.transactions.size(); ++i)
    if (a.transactions[i].txid != b.transactions[i].txid) return false;
  return true;
}

// The treasury output the template asks for: its amount and script.
struct Treasury {
  bool present = false;  // false: the coinbase owes none (from kTreasuryEndHeight on)
  // Stays 0 when no treasury is owed, so the payout can subtract it unconditionally.
  int64_t amount = 0;
  Bytes script;
};

// What the template's transactions pay in fees, when every one of them says.
struct TemplateFees {
  // With no transactions this stays true and the total 0, so the treasury is checked against the
  // full coinbase value.
  bool complete = true;
  __int128 total = 0;
};

Treasury ReadTreasury(const JsonValue& devfee, int64_t height, int64_t coinbase_value) {
  Treasury treasury;
  // A node may stop sending "devfee" once the treasury has ended; until then its absence
  // means a node that does not know the rule.
  treasury.present = devfee.type != JsonType::Null;
  // At height 399999 a missing "devfee" is an error; at 400000 it is accepted.
  if (!treasury.present && height < kTreasuryEndHeight) throw std::runtime_error(kMissingTreasury);
  treasury.amount = treasury.present ? NumberOrZero(devfee.Get("amount")) : 0;
  treasury.script = ParseHex(StringOrEmpty(devfee.Get("script")));
  // The amount must be strictly below the coinbase value, which leaves the payout output at least
  // 1 unit. A missing coinbasevalue reads as 0 and fails here for any treasury amount.
  if (treasury.present && (treasury.amount < 0 || treasury.amount >= coinbase_value))
    throw std::runtime_error("the node reported a nonsensical treasury amount");
  return treasury;
}

// Reads the template's transactions into `out`, refusing more than one block can hold
// before their bytes are decoded.
TemplateFees ReadTransactions(const JsonValue& transactions,
                              std::vector<TemplateTransaction>& out) {
  TemplateFees fees;
  if (transactions.type != JsonType::Array) return fees;
  // The cap is 4000000 / 60 = 66666 entries, so the length of the node's array cannot force a huge
  // allocation. It is also enough: entry 66667 would bring the count to 4000020 bytes and be
  // refused below.
  out.reserve(std::min(transactions.array.size(), kMaxBlockBytes / kMinTransactionBytes));
  size_t block_bytes = 0;
  for (const JsonValue& entry : transactions.array) {
    const PeerText& data_text = StringOrEmpty(entry.Get("data"));
    // Two hex digits make one byte. Counting at least 60 per entry keeps a long list of empty or
    // tiny entries from slipping under the limit.
    block_bytes += std::max(data_text.size() / 2, kMinTransactionBytes);
    if (block_bytes > kMaxBlockBytes)
      throw std::runtime_error(
          "the template's " + std::to_string(transactions.array.size()) +
          " transactions come to more than the " + std::to_string(kMaxBlockBytes) +
          " bytes a block can hold, so every block built from it would be refused");
    TemplateTransaction transaction;
    transaction.data = ParseHex(data_text);
    const JsonValue& txid = entry.Get("txid");
    const PeerText& id_text =
        txid.type == JsonType::String ? txid.string : StringOrEmpty(entry.Get("hash"));
    const Bytes id = ParseHex(id_text);
    if (id.size() != 32) throw std::runtime_error("a template txid was not 32 bytes");
    // The node writes ids in display order; merkle hashing needs them reversed.
    transaction.txid = Reversed<32>(id);
    const JsonValue& fee = entry.Get("fee");
    // A single entry without a fee makes the subsidy unknowable and turns off the treasury check
    // for the whole template.
    if (fee.type == JsonType::Null)
      fees.complete = false;
    else if (fee.type == JsonType::Number)
      fees.total += TruncateToInt64(fee.number);
    out.push_back(std::move(transaction));
  }
  return fees;
}

// The treasury is 5% of the subsidy, which is the block reward less the fees; it can only be
// checked when every fee is known.
void CheckTreasuryAmount(const Treasury& treasury, int64_t coinbase_value,
                         const TemplateFees& fees) {
  if (!treasury.present || !fees.complete) return;
  // With a coinbase value of 5000100000 and fees of 100000 the subsidy is 5000000000 and the
  // treasury must be exactly 250000000. The division drops any remainder, and being off by one
  // unit is enough to be refused.
  const __int128 expected = (__int128(coinbase_value) - fees.total) / 20;
  if (expected != treasury.amount)
    throw std::runtime_error("the treasury output does not match the block reward: coinbasevalue " +
                             std::to_string(coinbase_value) + ", fees " + Int128Text(fees.total) +
                             ", so 5% of the subsidy is " + Int128Text(expected) +
                             " but the node says " + std::to_string(treasury.amount) +
                             ". Refusing to build a coinbase on that.");
}

// The output count and the outputs: the treasury, the payout, the witness commitment.
Bytes CoinbaseOutputs(const Treasury& treasury, int64_t coinbase_value, const Bytes& payout_script,
                      const PeerText& commitment_text) {
  Bytes outputs;
  // The count must agree with the conditions on the appends below: from 1, the payout alone, to 3
  // with both treasury and commitment.
  WriteCompactSize(outputs, (treasury.present ? 2 : 1) + (commitment_text.empty() ? 0 : 1));
  if (treasury.present) AppendOutput(outputs, treasury.amount, treasury.script);
  // The outputs together pay exactly the coinbase value, since the commitment output carries 0.
  AppendOutput(outputs, coinbase_value - treasury.amount, payout_script);
  if (!commitment_text.empty()) AppendOutput(outputs, 0, ParseHex(commitment_text));
  return outputs;
}

// The coinbase around the extranonces: coinb1 ends with the height and the tag, where
// extranonce1 and extranonce2 follow in the scriptSig; coinb2 carries the outputs.
void SetCoinbase(StratumJob& job, const Bytes& height_push, const std::string& coinbase_tag,
                 const Bytes& extranonce1, int extranonce2_size, const Bytes& outputs) {
  Bytes tag_push;
  if (!coinbase_tag.empty()) {
    // The limit also keeps the tag within a direct push, where one byte from 1 to 75 is both
    // opcode and length.
    if (coinbase_tag.size() > kMaxCoinbaseTagBytes)
      throw std::runtime_error("the coinbase signature is too long");
    tag_push.push_back(uint8_t(coinbase_tag.size()));
    for (const char c : coinbase_tag) tag_push.push_back(uint8_t(c));
  }

  // The length is written in coinb1, yet it must already count the extranonces that are inserted
  // after it. A 4-byte height push, a 10-byte tag with its length byte and two 4-byte extranonces
  // make 4 + 11 + 4 + 4 = 23.
  const size_t script_sig_length = extranonce1.size() + height_push.size() +
                                   size_t(std::max(extranonce2_size, 0)) + tag_push.size();
  if (script_sig_length > kMaxScriptSigBytes)
    throw std::runtime_error("the coinbase scriptSig would be " +
                             std::to_string(script_sig_length) +
                             " bytes; consensus caps it at 100");

  // Transaction version 1 and an input count of 1. The 32 zero bytes and the index ffffffff that
  // follow are the null outpoint that marks a coinbase. There is no witness marker, as the txid is
  // hashed over the plain form.
  job.coinb1 = {0x01, 0x00, 0x00, 0x00, 0x01};
  job.coinb1.insert(job.coinb1.end(), 32, 0x00);
  job.coinb1.insert(job.coinb1.end(), 4, 0xff);
  WriteCompactSize(job.coinb1, script_sig_length);
  job.coinb1.insert(job.coinb1.end(), height_push.begin(), height_push.end());
  job.coinb1.insert(job.coinb1.end(), tag_push.begin(), tag_push.end());

  // The input's sequence number; the four zero bytes after the outputs are the lock time.
  job.coinb2.assign(4, 0xff);
  job.coinb2.insert(job.coinb2.end(), outputs.begin(), outputs.end());
  job.coinb2.insert(job.coinb2.end(), 4, 0x00);
}

// The header fields the template gives as they are, and the RandomX key.
void SetHeaderFields(StratumJob& job, const JsonValue& result,
                     const PeerText& previous_block_hash) {
  const Bytes prevhash = ParseHex(previous_block_hash);
  if (prevhash.size() != 32) throw std::runtime_error("previousblockhash was not 32 bytes");
  job.prevhash = Reversed<32>(prevhash);

  // Going through uint64_t keeps the low 32 bits, so a version the node reports as negative
  // retains its bit pattern: -1 becomes ffffffff.
  job.version = uint32_t(uint64_t(NumberOrZero(result.Get("version"))));
  job.ntime = uint32_t(uint64_t(NumberOrZero(result.Get("curtime"))));

  const Bytes bits = ParseHex(StringOrEmpty(result.Get("bits")));
  if (bits.size() != 4) throw std::runtime_error("bits was not four bytes");
  // The text has the most significant byte first: "1d00ffff" becomes 0x1d00ffff.
  job.nbits = ReadBE32(bits.data());

  const Bytes seed = ParseHex(StringOrEmpty(result.Get("randomx_seedhash")));
  if (seed.size() != 32) throw std::runtime_error(kMissingSeed);
  // Reversed out of display order, as prevhash is.
  job.seed_hash.assign(seed.rbegin(), seed.rend());
}

}  // namespace

size_t HeldBytes(const std::vector<TemplateTransaction>& transactions) {
  // Each transaction's bytes sit in an allocation of their own, with its header.
  constexpr size_t kAllocationOverhead = 16;
  // Capacity rather than size, because reserved but unused slots take memory too.
  size_t bytes = transactions.capacity() * sizeof(TemplateTransaction);
  for (const auto& transaction : transactions)
    bytes += transaction.data.capacity() + kAllocationOverhead;
  return bytes;
}

// The coinbase is left out of `level`, so the first entry is always the sibling of the coinbase's
// path and the rest pair up from index 1. For A, B, C, D the branch is A, then hash(B,C), then the
// hash of hash(D,D) with itself. Without transactions the branch is empty and the root is the
// coinbase's own hash.
std::vector<Hash32> MerkleBranch(const std::vector<TemplateTransaction>& transactions) {
  std::vector<Hash32> level;
  level.reserve(transactions.size());
  for (const auto& transaction : transactions) level.push_back(transaction.txid);

  std::vector<Hash32> branch;
  while (!level.empty()) {
    branch.push_back(level.front());
    if (level.size() == 1) break;
    std::vector<Hash32> next;
    for (size_t i = 1; i < level.size(); i += 2) {
      const Hash32& left = level[i];
      // A node without a partner is hashed with itself, as the block merkle rule demands.
      const Hash32& right = i + 1 < level.size() ? level[i + 1] : level[i];
      Hash32 parent;
      Sha256dPair(left.data(), right.data(), parent.data());
      next.push_back(parent);
    }
    level = std::move(next);
  }
  return branch;
}

Bytes HeightPush(int64_t height) {
  if (height < 0) throw std::runtime_error("getblocktemplate returned a negative height");
  if (height == 0) return {0x00};
  // Script has one-byte opcodes for 1 to 16, 0x51 to 0x60, and consensus expects this shortest
  // form.
  if (height <= 16) return {uint8_t(0x50 + height)};
  Bytes body;
  for (uint64_t rest = uint64_t(height); rest != 0; rest >>= 8) body.push_back(uint8_t(rest));
  // The top bit of the last byte is the sign of a script number, so 128 needs a zero byte after
  // it: 02 80 00. Height 300000 ends in 04 and needs none: 03 e0 93 04.
  if (body.back() & 0x80) body.push_back(0x00);
  Bytes push{uint8_t(body.size())};
  push.insert(push.end(), body.begin(), body.end());
  return push;
}

BlockTemplate BuildBlockTemplate(const JsonValue& result, const std::string& payout_address,
                                 const AddressNetwork& network, const std::string& coinbase_tag,
                                 const Bytes& extranonce1, int extranonce2_size) {
  // The checks run in this order, so a template with several faults reports the first.
  BlockTemplate built;
  const int64_t coinbase_value = NumberOrZero(result.Get("coinbasevalue"));
  const PeerText& previous_block_hash = StringOrEmpty(result.Get("previousblockhash"));
  const int64_t height = NumberOrZero(result.Get("height"));
  const Treasury treasury = ReadTreasury(result.Get("devfee"), height, coinbase_value);
  const TemplateFees fees = ReadTransactions(result.Get("transactions"), built.transactions);
  // Needs both the treasury and the summed fees, so it can only follow the two reads above.
  CheckTreasuryAmount(treasury, coinbase_value, fees);

  const Bytes payout_script = AddressToScript(payout_address, network);
  const PeerText& commitment_text = StringOrEmpty(result.Get("default_witness_commitment"));
  const Bytes outputs = CoinbaseOutputs(treasury, coinbase_value, payout_script, commitment_text);

  StratumJob& job = built.job;
  SetCoinbase(job, HeightPush(height), coinbase_tag, extranonce1, extranonce2_size, outputs);
  // Relies on ReadTransactions having filled the list in template order; the block must carry the
  // transactions in that same order.
  job.merkle_branch = MerkleBranch(built.transactions);
  SetHeaderFields(job, result, previous_block_hash);
  // Now known to be 64 hex digits: plain text from here on.
  built.previous_block_hash = previous_block_hash.raw();
  job.extranonce1 = extranonce1;
  job.extranonce2_size = extranonce2_size;
  job.height = height;
  job.clean_jobs = true;
  job.ready = true;
  // The same test decided whether CoinbaseOutputs added the commitment, so the two cannot
  // disagree.
  built.witness_coinbase = !commitment_text.empty();
  built.longpollid = StringOrEmpty(result.Get("longpollid"));
  return built;
}

SoloContext::SoloContext(NodeRpcClient& rpc_client, std::string address, AddressNetwork network,
                         std::string tag)
    : rpc(rpc_client),
      payout_address(std::move(address)),
      address_network(std::move(network)),
      coinbase_tag(std::move(tag)) {
  std::random_device device;
  // Drawn once per context, so refetched templates can compare equal, while another miner paying
  // the same address is unlikely to search the same coinbases.
  for (int i = 0; i < 4; ++i) extranonce1.push_back(uint8_t(device() & 0xff));
}

bool SoloContext::Refresh(std::string& error) {
  JsonValue result;
  try {
    result = rpc.Call("getblocktemplate", "[{\"rules\":[\"segwit\"]}]");
  } catch (const std::runtime_error& e) {
    error = e.what();
    return false;
  }
  return RefreshFrom(result, error);
}

// Everything is built in `candidate`, so a failure returns with `current`, its job id and
// tip_changed as they were.
bool SoloContext::RefreshFrom(const JsonValue& result, std::string& error) {
  BlockTemplate candidate;
  try {
    candidate = BuildBlockTemplate(result, payout_address, address_network, coinbase_tag,
                                   extranonce1, kSoloExtranonce2Size);
  } catch (const std::runtime_error& e) {
    error = e.what();
    return false;
  } catch (const std::bad_alloc&) {
    error = "ran out of memory building work from the node's template";
    return false;
  }

  // Must be worked out before `current` is replaced. The first template counts as a change; new
  // transactions on the same tip do not.
  const bool changed = !has_template ||
                       candidate.previous_block_hash != current.previous_block_hash ||
                       candidate.job.height != current.job.height;

  if (has_template && SameWork(candidate, current)) {
    // Keeping the id lets HoldCurrent recognise the job as already held.
    candidate.job.job_id = current.job.job_id;
  } else {
    // The counter keeps ids distinct when several pieces of work share a height, such as
    // "300000.7" and "300000.8".
    ++work_counter;
    // The miner names solo work itself, in the type every job id has.
    candidate.job.job_id =
        PeerText(std::to_string(candidate.job.height) + "." + std::to_string(work_counter));
  }

  current = std::move(candidate);
  has_template = true;
  tip_changed = changed;
  return true;
}

void SoloContext::HoldCurrent() {
  // The copy is made before the lock: workers submitting blocks wait on it.
  HeldTemplate entry{current.job.job_id, current.previous_block_hash, current.transactions,
                     current.witness_coinbase, 0};
  // Measured on the copy, whose capacities may differ from those in `current`.
  entry.bytes = HeldBytes(entry.transactions);

  std::lock_guard<std::mutex> guard(held_mutex);
  // A repeated job leaves before the tips or the byte count are touched.
  for (const auto& h : held)
    if (h.job_id == entry.job_id) return;
  // With work held on A and then B, work on C makes C the newest and B the previous tip, and what
  // was held on A goes. Going back from B to A merely swaps the two.
  if (entry.previous_block_hash != newest_tip) {
    previous_tip = newest_tip;
    newest_tip = entry.previous_block_hash;
  }
  held_bytes += entry.bytes;
  held.push_back(std::move(entry));
  // A block on a tip older than the two newest can no longer join the chain.
  std::erase_if(held, [this](const HeldTemplate& h) {
    const bool stale = h.previous_block_hash != newest_tip && h.previous_block_hash != previous_tip;
    // The predicate runs once per entry, so each dropped entry is subtracted exactly once.
    if (stale) held_bytes -= h.bytes;
    return stale;
  });
  // Drops from the oldest end. The entry just added is at the back, and stopping at one entry
  // keeps it even if it alone exceeds the byte limit.
  while (held.size() > 1 && (held.size() > kHeldTemplateLimit || held_bytes > kHeldTemplateBytes)) {
    held_bytes -= held.front().bytes;
    held.pop_front();
  }
}

}  // namespace kuv
