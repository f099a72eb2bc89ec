// Solo work: the node's block template turned into a StratumJob with our own coinbase,
// the history of handed-out work that solved blocks are rebuilt from, and submission.
// Failures are std::runtime_error carrying the complete user-facing text.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "mining/shared_state.h"
#include "mining/stratum_job.h"
#include "solo/address.h"
#include "solo/node_rpc.h"

namespace kuv {

// One template transaction, in template order.
struct TemplateTransaction {
  Bytes data;   // the raw transaction, written into the block as is
  Hash32 txid{};  // internal byte order
};

struct BlockTemplate {
  StratumJob job;  // job_id is set by SoloContext::Refresh
  std::vector<TemplateTransaction> transactions;  // the coinbase is not among them
  std::string previous_block_hash;  // the node's display-order text, as received (64 hex digits)
  // The block carries the coinbase in witness form only when the template gave a witness
  // commitment: a witness without one makes the whole block invalid.
  bool witness_coinbase = false;
  PeerText longpollid;  // the node's "longpollid", empty when it offers no long polling
};

// What a solved job needs to become a block again.
struct HeldTemplate {
  PeerText job_id;
  std::string previous_block_hash;
  std::vector<TemplateTransaction> transactions;
  bool witness_coinbase = false;
  size_t bytes = 0;  // the memory the transactions take, as HeldBytes counts it
};

inline constexpr int kSoloExtranonce2Size = 4;
inline constexpr size_t kMaxScriptSigBytes = 100;
inline constexpr size_t kMaxCoinbaseTagBytes = 60;
// The held history: work handed to the workers on the two newest tips, and a few more
// pieces at most, in at most 64 MiB. A template whose transactions cannot fit in one block is
// refused, so one held entry stays far below that (about 9 MiB at worst).
inline constexpr size_t kHeldTemplateLimit = 8;
inline constexpr size_t kHeldTemplateBytes = size_t(64) << 20;
// No block is larger than this, and no transaction smaller than the other figure: the
// transactions of a template that exceed the first, counting each as at least the second,
// can never be mined.
inline constexpr size_t kMaxBlockBytes = 4000000;
inline constexpr size_t kMinTransactionBytes = 60;
// From this height on the coinbase owes no treasury output, so a template may come without
// "devfee".
inline constexpr int64_t kTreasuryEndHeight = 400000;

// The sibling hashes on the way from the coinbase (the implicit first leaf) to the root.
std::vector<Hash32> MerkleBranch(const std::vector<TemplateTransaction>& transactions);

// The BIP34 push of `height` at the start of the coinbase script. Throws for a negative one.
Bytes HeightPush(int64_t height);

// The memory `transactions` take: their bytes and the bookkeeping of each.
size_t HeldBytes(const std::vector<TemplateTransaction>& transactions);

// Checks a getblocktemplate result and builds the work from it. Throws std::runtime_error.
BlockTemplate BuildBlockTemplate(const JsonValue& result, const std::string& payout_address,
                                 const AddressNetwork& network, const std::string& coinbase_tag,
                                 const Bytes& extranonce1, int extranonce2_size);

// The coinbase as it goes into the block: in witness form or plain.
Bytes BlockCoinbase(const StratumJob& job, const Bytes& extranonce2, bool witness);

// header (80 bytes) || CompactSize(transactions + 1) || coinbase || transactions.
Bytes SerializeBlock(const uint8_t* header, const Bytes& coinbase,
                     const std::vector<TemplateTransaction>& transactions);

class SoloContext {
 public:
  // Draws extranonce1 from the system's non-deterministic random device.
  SoloContext(NodeRpcClient& rpc, std::string payout_address, AddressNetwork address_network,
              std::string coinbase_tag);
  SoloContext(const SoloContext&) = delete;
  SoloContext& operator=(const SoloContext&) = delete;

  // Fetches a template and adopts it as `current`. On false `error` holds the reason and
  // nothing in the context changed. Nothing is held by that: see HoldCurrent. Driver thread
  // only.
  bool Refresh(std::string& error);
  // The adopting half of Refresh, for a template that was already fetched.
  bool RefreshFrom(const JsonValue& result, std::string& error);
  // Keeps `current`'s transactions for the blocks found on its job; call it before the job
  // goes to the workers. Work on tips older than the two newest with held work is dropped,
  // then the oldest work beyond kHeldTemplateLimit entries or kHeldTemplateBytes, never the
  // newest. Holding the same job twice holds it once. Driver thread only.
  void HoldCurrent();

  // Rebuilds the solved block from its held transactions. `header` (the 80 hashed bytes) may
  // be null; when given it must be the rebuilt header. Throws std::runtime_error.
  Bytes BuildBlock(const StratumJob& job, const Bytes& extranonce2, uint32_t nonce,
                   const uint8_t* header);
  // Rebuilds the solved block from its held transactions and sends it. Returns the node's
  // verdict: empty when accepted, else its reason. `header` (the 80 hashed bytes) may be null.
  // Throws when the block cannot be sent.
  std::string SubmitBlock(const StratumJob& job, const Bytes& extranonce2, uint32_t nonce,
                          const uint8_t* header, std::string* block_hex = nullptr);
  // Offers the current template, zero nonce, as a block proposal. Same verdict convention.
  std::string CheckProposal(std::string* block_hex = nullptr);

  NodeRpcClient& rpc;
  std::string payout_address;
  AddressNetwork address_network;
  std::string coinbase_tag;
  Bytes extranonce1;
  BlockTemplate current;
  bool has_template = false;
  bool tip_changed = false;
  std::mutex held_mutex;
  std::deque<HeldTemplate> held;  // oldest first; guarded by held_mutex
  size_t held_bytes = 0;          // the sum of held[i].bytes; guarded by held_mutex
  std::string newest_tip;         // the two newest distinct tips of held work
  std::string previous_tip;
  uint64_t work_counter = 0;
};

}  // namespace kuv
