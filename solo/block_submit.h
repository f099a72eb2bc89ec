// Solved blocks on their way to the node. A worker hands a block over and goes back to
// hashing; one submitter thread sends it, and sends it again every 2 s while the node gives no
// verdict, until the node takes it, refuses it, or its tip moves past the block's height.
// A block counts as accepted only when the node's best chain holds it: after a verdict that
// says only that the node has the block ("duplicate", "inconclusive"), or once the tip has
// moved past a block sent without a verdict, the submitter asks the node for the block at
// that height. Every block handed over ends once, in one of: accepted; refused (with its
// file); lost, when the best chain holds another block at its height and ours is not it
// (with its file); or superseded, when another block of ours took its height. Each outcome
// is counted in SharedState and logged; the counts only grow.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "base/hex.h"
#include "mining/shared_state.h"
#include "solo/block_template.h"
#include "solo/node_rpc.h"

namespace kuv {

struct SolvedBlock {
  int64_t height = 0;
  PeerText job_id;
  Bytes extranonce2;
  uint32_t nonce = 0;
  std::string header_hex;           // the 80 hashed bytes; empty when not known
  std::string hex;                  // the whole block as it is sent
  std::string hash;                 // display order, as the node names its tip
  std::string previous_block_hash;  // display order
};

// The file names written for a refused and for a lost block: outside text in them is cleaned
// so that it cannot name another directory.
std::string RejectedBlockFileName(int64_t height, const std::string& reason);
std::string LostBlockFileName(int64_t height, const PeerText& job_id);

// The text of a lost-block file: six lines, and a seventh "block <hex>" when `block_hex` is
// not empty. `reason` is put on one line.
std::string LostBlockText(int64_t height, const PeerText& job_id, const Bytes& extranonce2,
                          uint32_t nonce, const std::string& header_hex, const std::string& reason,
                          const std::string& block_hex);

// `text` on one line: its lines, trimmed, joined with " / ".
std::string OneLine(const std::string& text);

class BlockSubmitter {
 public:
  // `submitting` counts the blocks between hand-over and the end of their first attempt,
  // and any block while an attempt of it is under way; `on_outcome` is called after each
  // change of it and each verdict.
  BlockSubmitter(const NodeRpcClient& rpc, SharedState& shared, std::atomic<int>& submitting,
                 std::function<void()> on_outcome);
  BlockSubmitter(const BlockSubmitter&) = delete;
  BlockSubmitter& operator=(const BlockSubmitter&) = delete;

  // Worker thread: queues the block and returns true. False when the block is not needed:
  // the node already took a block of ours at its height, or kMaxWaitingPerHeight blocks of
  // that height already wait; it is then counted as superseded, and its work can stop.
  bool HandOver(SolvedBlock block);

  // The node's newest template builds `template_height` on `previous_block_hash`. A block
  // without a verdict is taken as accepted when it is that tip; when the tip is another
  // block at its height or above, a block never sent is lost, and one that was sent is
  // looked up in the node's best chain.
  void NoteTip(int64_t template_height, const std::string& previous_block_hash);

  // The submitter thread's body; returns after Stop.
  void Run();

  // Called once no worker can hand over any more. Blocks never tried get one try, and
  // blocks sent without a verdict one look-up in the node's chain; a try under way gets
  // until `grace_ms` to finish; every block without a verdict then gets its lost file.
  // Returns when Run has returned or is about to.
  void Stop(int64_t grace_ms = kStopGraceMs);

  // Blocks whose try the stop cut short: the node may have them.
  uint64_t unconfirmed() const { return unconfirmed_.load(); }

  static constexpr int64_t kRetryMs = 2000;
  static constexpr int64_t kReminderMs = 60000;
  static constexpr int64_t kStopGraceMs = 3000;
  static constexpr size_t kMaxWaitingPerHeight = 8;
  // Heights whose accepted block is remembered, so that a late sibling is known superseded.
  static constexpr size_t kAcceptedHeightsKept = 64;

 private:
  struct Pending {
    SolvedBlock block;
    int attempts = 0;
    int64_t next_attempt = 0;
    std::string last_error;
    bool counted = false;  // holds one of `submitting`
    // The next try asks the node which block its best chain holds at the height instead
    // of sending the block.
    bool look_up = false;
    bool unclear = false;        // the node answered that it has the block, not where
    std::string looked_up_tip;   // the tip that prompted the last look-up
  };
  enum class Result {
    kAccepted,     // submitblock: taken; look-up: the best chain holds this very block
    kRejected,
    kFailed,
    kNoAnswer,
    kStopped,
    kUnclear,      // submitblock: "duplicate" or "inconclusive"
    kOtherInChain, // look-up: the best chain holds another block (its hash in `detail`)
    kNotInChain,   // look-up: the best chain does not reach the height
  };

  // Sends once, or looks the block up; `detail` gets the verdict or the error.
  Result Attempt(const Pending& pending, std::string& detail);
  // Acts on a result. Lock held; the entry is erased unless it waits for another try.
  void Settle(std::list<Pending>::iterator entry, Result result, const std::string& detail,
              int64_t now);
  void Accept(std::list<Pending>::iterator entry);
  // The node refused the block: counted, kept in its file, and its work taken up again.
  void Reject(std::list<Pending>::iterator entry, const std::string& detail);
  // No verdict: the block waits for another try, with a warning now and then.
  void Postpone(std::list<Pending>::iterator entry, const std::string& detail, int64_t now);
  void Lose(std::list<Pending>::iterator entry, const std::string& headline,
            const std::string& reason, bool unconfirmed);
  // The best chain holds `chain_hash` at the entry's height: that block of ours is accepted
  // (this one with it, or superseded by it), or this one is lost.
  void SettleByChain(std::list<Pending>::iterator entry, const std::string& chain_hash);
  // Another block holds the entry's height: lost, with what is known of its last try.
  void LoseToAnotherBlock(std::list<Pending>::iterator entry);
  // The entry's next try, due now, asks the node's chain instead of sending.
  void LookUpNow(Pending& pending, int64_t now);
  // Counts `count` blocks for `height` as superseded, with one line per height.
  void Supersede(int64_t height, uint64_t count);
  void Uncount(Pending& pending);
  // Ends the waits of blocks the tip has decided. Lock held.
  void SettleByTip();
  // The block to try next: the first never tried (nor waiting to be looked up), else the
  // one due earliest (when stopping, of the look-ups only); end() when none is due. `wake`
  // is lowered to when the next one falls due. Lock held.
  std::list<Pending>::iterator NextDue(int64_t now, int64_t& wake);
  // At the stop, once no more tries are made: every block without a verdict gets its lost
  // file. Lock held.
  void LoseAllUnsettled();
  // Stops the workers' job when it is for `height`.
  void StopJobAt(int64_t height);
  // After a refusal: the workers take up the job for `height` again if the per-height cap
  // had paused it (never once a block of that height was accepted).
  void ReopenJobAt(int64_t height);

  const NodeRpcClient& rpc_;
  SharedState& shared_;
  std::atomic<int>& submitting_;
  const std::function<void()> on_outcome_;
  std::atomic<bool> patience_{true};
  std::atomic<uint64_t> unconfirmed_{0};

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::list<Pending> pending_;  // in hand-over order
  int64_t highest_accepted_ = -1;
  std::map<int64_t, std::string> accepted_hashes_;  // height -> our block the node took
  int64_t superseded_height_ = -1;  // the last height whose superseded blocks were announced
  int64_t tip_height_ = -1;  // -1 while no tip was noted
  std::string tip_hash_;
  int64_t capped_height_ = -1;  // the last height whose cap was announced
  int64_t warned_height_ = -1;  // the last height whose first failed try was announced
  int64_t last_reminder_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
};

// The SolutionCallback of solo mining: rebuilds a solved block from its held work on the
// worker's thread and hands it to `submitter`. A block that cannot be rebuilt is counted
// lost and written down at once. True (the job is done) only when the block is not needed.
SolutionCallback MakeSoloSolutionCallback(SoloContext& context, SharedState& shared,
                                          BlockSubmitter& submitter);

}  // namespace kuv
