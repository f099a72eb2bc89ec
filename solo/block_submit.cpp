/*
 * Rebuilds solved blocks and carries them to the node until each one has an outcome. The callback
 * from MakeSoloSolutionCallback builds the block through SoloContext and queues it with HandOver;
 * Run takes entries off the queue, sends them with Attempt and lets Settle act on the answer.
 * NoteTip feeds in the chain tip, by which waiting blocks are accepted, looked up or given up. The
 * queue and its bookkeeping are guarded by mutex_, which is released only while Run waits or talks
 * to the node. A block that cannot be delivered is written to a file before its entry is dropped.
 */
#include "solo/block_submit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/sha256.h"

namespace kuv {

namespace {

// Null means accepted; a String is the node's own reason (escaped: it goes to the console
// and into files a person reads); anything else is a refusal without one.
std::string Verdict(const JsonValue& result) {
  if (result.type == JsonType::Null) return "";
  if (result.type == JsonType::String) return result.string.Escaped();
  return "rejected";
}

// Every byte that is not an ASCII letter or digit becomes "-": the text came from outside
// and must not carry a path separator into a file name.
std::string FileNamePart(const std::string& text) {
  // Replaces characters one for one, so the length stays: "bad/../x" becomes "bad----x".
  std::string out = text;
  for (char& c : out) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) c = '-';
  }
  return out;
}

// Our own job ids are "height.counter" and are used as they are; anything else is cleaned
// like a node's reason.
std::string JobIdFileNamePart(const PeerText& job_id) {
  const std::string& text = job_id.raw();
  // A job id such as "812.3" keeps its dot. One with ".." in it, or an empty one, goes through
  // FileNamePart instead.
  const bool ours = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                    text.find("..") == std::string::npos;
  return ours ? text : FileNamePart(text);
}

bool WriteTextFile(const std::string& name, const std::string& text) {
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // The close comes first in the expression, so the file is closed even after a short write. Its
  // result counts because buffered data may fail to reach the disk only then.
  return std::fclose(file) == 0 && written;
}

}  // namespace

// The flag has to come from the same template as the job: BuildBlock takes it from the held entry,
// CheckProposal from the current template.
Bytes BlockCoinbase(const StratumJob& job, const Bytes& extranonce2, bool witness) {
  return witness ? WitnessCoinbase(job, extranonce2) : PlainCoinbase(job, extranonce2);
}

// Expects 80 readable bytes at `header`. The transactions keep their order, since the header
// commits to it through the merkle root.
Bytes SerializeBlock(const uint8_t* header, const Bytes& coinbase,
                     const std::vector<TemplateTransaction>& transactions) {
  Bytes count;
  // The coinbase is not in the list but counts as a transaction, hence the extra one.
  WriteCompactSize(count, transactions.size() + 1);
  size_t size = 80 + count.size() + coinbase.size();
  for (const auto& transaction : transactions) size += transaction.data.size();

  Bytes block(size);
  uint8_t* out = block.data();
  const auto put = [&out](const uint8_t* data, size_t length) {
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (length) std::memcpy(out, data, length);
    out += length;
  };
  put(header, 80);
  put(count.data(), count.size());
  put(coinbase.data(), coinbase.size());
  for (const auto& transaction : transactions)
    put(transaction.data.data(), transaction.data.size());
  return block;
}

// For height 812 and the reason "high-hash" this gives "kuv-miner-rejected-812-high-hash.hex".
std::string RejectedBlockFileName(int64_t height, const std::string& reason) {
  return "kuv-miner-rejected-" + std::to_string(height) + "-" + FileNamePart(reason) + ".hex";
}

std::string LostBlockFileName(int64_t height, const PeerText& job_id) {
  return "kuv-miner-lost-" + std::to_string(height) + "-" + JobIdFileNamePart(job_id) + ".txt";
}

// Throws std::runtime_error when the job is no longer held or the header differs. `header` may be
// null, in which case the comparison is skipped.
Bytes SoloContext::BuildBlock(const StratumJob& job, const Bytes& extranonce2, uint32_t nonce,
                              const uint8_t* header) {
  std::vector<TemplateTransaction> transactions;
  bool witness = false;
  {
    // The transactions are copied out under the lock, so that the slower rebuilding and
    // serializing below run without it and the entry may go away meanwhile.
    std::lock_guard<std::mutex> guard(held_mutex);
    const HeldTemplate* found = nullptr;
    for (const auto& entry : held) {
      if (entry.job_id == job.job_id) {
        found = &entry;
        break;
      }
    }
    if (!found)
      throw std::runtime_error("job " + job.job_id.Escaped() +
                               " is no longer held, so the transactions it was built from are "
                               "unknown. The block is not sent rather than sent wrong.");
    transactions = found->transactions;
    witness = found->witness_coinbase;
  }

  uint8_t rebuilt[80];
  job.BuildHeader(extranonce2, rebuilt);
  // The nonce is the last of the header's fields, bytes 76 to 79.
  WriteLE32(rebuilt + 76, nonce);
  if (header && std::memcmp(header, rebuilt, 80) != 0)
    throw std::runtime_error(
        "the block does not match the work. The eighty bytes that were hashed are\n    " +
        ToHex(header, 80) + "\nand rebuilding them from the same job gave\n    " +
        ToHex(rebuilt, 80) +
        "\nThe block is not sent: its proof of work is for the first header and it carries "
        "the second.");
  return SerializeBlock(rebuilt, BlockCoinbase(job, extranonce2, witness), transactions);
}

std::string SoloContext::SubmitBlock(const StratumJob& job, const Bytes& extranonce2,
                                     uint32_t nonce, const uint8_t* header,
                                     std::string* block_hex) {
  const std::string hex = ToHex(BuildBlock(job, extranonce2, nonce, header));
  // Filled in before the call, so the caller has the block even when the call throws.
  if (block_hex) *block_hex = hex;
  return Verdict(rpc.Call("submitblock", "[\"" + hex + "\"]"));
}

// Asks the node to judge a block built from the current template. A proposal is checked without
// proof of work, so no nonce has to be found first; an empty result means the node has no
// objection.
std::string SoloContext::CheckProposal(std::string* block_hex) {
  if (!has_template) throw std::runtime_error("there is no template to check");
  // A negative size is raised to 0 before the cast, which would otherwise turn it into a huge
  // length.
  const Bytes extranonce2(size_t(std::max(current.job.extranonce2_size, 0)), 0);
  uint8_t header[80];
  current.job.BuildHeader(extranonce2, header);
  const std::string hex = ToHex(
      SerializeBlock(header, BlockCoinbase(current.job, extranonce2, current.witness_coinbase),
                     current.transactions));
  if (block_hex) *block_hex = hex;
  return Verdict(
      rpc.Call("getblocktemplate",
               "[{\"mode\":\"proposal\",\"rules\":[\"segwit\"],\"data\":\"" + hex + "\"}]"));
}


// Trims each line, drops the blank ones and joins the rest: "a\n\n  b " becomes "a / b".
std::string OneLine(const std::string& text) {
  std::string joined;
  size_t at = 0;
  // The bound includes the end of the text, where the last pass finds an empty line. Setting `at`
  // past the end then stops the loop, also for empty input.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    size_t first = at;
    size_t last = end;
    while (first < last && (text[first] == ' ' || text[first] == '\t' || text[first] == '\r'))
      ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t' ||
                            text[last - 1] == '\r'))
      --last;
    if (last > first) {
      if (!joined.empty()) joined += " / ";
      joined.append(text, first, last - first);
    }
    at = end + 1;
  }
  return joined;
}

// One field per line. The reason goes through OneLine so that a message of several lines cannot
// break this layout, and the block line is left out when no block could be built.
std::string LostBlockText(int64_t height, const PeerText& job_id, const Bytes& extranonce2,
                          uint32_t nonce, const std::string& header_hex, const std::string& reason,
                          const std::string& block_hex) {
  std::string text = "height " + std::to_string(height) + "\njob " + job_id.Escaped() +
                     "\nextranonce2 " + ToHex(extranonce2) + "\nnonce " + std::to_string(nonce) +
                     "\nheader " + header_hex + "\nreason " + OneLine(reason) + "\n";
  if (!block_hex.empty()) text += "block " + block_hex + "\n";
  return text;
}

namespace {

// Writes a lost block beside any earlier one of the same job (several blocks of one job can
// wait at once): the first free name of NAME.txt, NAME-2.txt, ... Returns the name, or empty.
std::string WriteLostFile(int64_t height, const PeerText& job_id, const std::string& text) {
  const std::string first = LostBlockFileName(height, job_id);
  // Cuts off the four characters of ".txt" so that the copy number can go before it.
  const std::string stem = first.substr(0, first.size() - 4);
  for (int copy = 1; copy <= 1000; ++copy) {
    const std::string name = copy == 1 ? first : stem + "-" + std::to_string(copy) + ".txt";
    // The "x" makes fopen fail on an existing file, so checking for the name and taking it are one
    // step and an earlier block is not overwritten.
    std::FILE* file = std::fopen(name.c_str(), "wbx");
    if (!file) {
      // Only a taken name is worth another number; other errors, such as a full disk or a
      // read-only directory, end the search.
      if (errno == EEXIST) continue;
      return {};
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) == 0 && written) return name;
    return {};
  }
  return {};
}

// `text` as a finished sentence, for a message that goes on after it.
std::string Sentence(const std::string& text) {
  if (!text.empty() && (text.back() == '.' || text.back() == '?' || text.back() == '!'))
    return text;
  return text + ".";
}

// An empty name means the file could not be written, and then nothing is claimed about it.
void ReportLostFile(const std::string& name) {
  if (!name.empty())
    LogLine(Colour(kGrey), "miner",
            "what was solved is in " + name +
                " -- keep it, it is a block nobody can rebuild later");
}

// A block hash as a node names one: 64 lowercase hex digits.
bool IsBlockHash(const std::string& text) {
  // Upper-case digits are refused as well, because the result is compared as text with our own
  // hash.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// The shared state and the counter are kept by reference and must outlive this object.
BlockSubmitter::BlockSubmitter(const NodeRpcClient& rpc, SharedState& shared,
                               std::atomic<int>& submitting, std::function<void()> on_outcome)
    : rpc_(rpc), shared_(shared), submitting_(submitting), on_outcome_(std::move(on_outcome)) {}

// Queues the block and returns true, or returns false when one of ours already holds the height or
// too many wait for it. It never talks to the node, so a worker is not held up by a slow call.
bool BlockSubmitter::HandOver(SolvedBlock block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (accepted_hashes_.count(block.height)) {
    Supersede(block.height, 1);
    return false;
  }
  size_t same_height = 0;
  for (const Pending& pending : pending_) same_height += pending.block.height == block.height;
  if (same_height >= kMaxWaitingPerHeight) {
    // Remembers the height so that the message appears once and not for every further block found
    // there.
    if (capped_height_ != block.height) {
      capped_height_ = block.height;
      LogLine(Colour(kCyan), "miner",
              std::to_string(same_height) + " blocks for height " + std::to_string(block.height) +
                  " are already on their way to the node; the workers pause that work until "
                  "one is taken or the tip moves on");
    }
    shared_.superseded.fetch_add(1);  // the ones waiting stand for it
    return false;
  }
  pending_.emplace_back();
  pending_.back().block = std::move(block);
  pending_.back().counted = true;
  // Goes together with `counted`, which lets Uncount take this one back exactly once.
  submitting_.fetch_add(1);
  changed_.notify_all();
  return true;
}

// A template for height 813 builds on block 812, so the tip is 812 and its hash is the template's
// previous hash. This only records and wakes; Run does the settling.
void BlockSubmitter::NoteTip(int64_t template_height, const std::string& previous_block_hash) {
  std::lock_guard<std::mutex> lock(mutex_);
  tip_height_ = template_height - 1;
  tip_hash_ = previous_block_hash;
  changed_.notify_all();
}

// May be called repeatedly for one entry: a postponed block is uncounted here and later again when
// it is settled.
void BlockSubmitter::Uncount(Pending& pending) {
  if (!pending.counted) return;
  pending.counted = false;
  submitting_.fetch_sub(1);
}

// Marks the current job as solved if it is for this height. Height and generation are read under
// one lock so that they belong to the same job; 0 stands for no match.
void BlockSubmitter::StopJobAt(int64_t height) {
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(shared_.job_mutex);
    if (shared_.job.height == height) generation = shared_.job_generation.load();
  }
  if (generation != 0) shared_.solved_generation.exchange(generation);
}

void BlockSubmitter::ReopenJobAt(int64_t height) {
  // Once a block of ours was taken at this height or above, a refused sibling must not send the
  // workers back to it.
  if (height <= highest_accepted_) return;
  // Taken while mutex_ is held. Code that holds job_mutex must therefore not call into the
  // submitter, or the two threads can block each other.
  std::lock_guard<std::mutex> guard(shared_.job_mutex);
  uint64_t generation = shared_.job_generation.load();
  // Clears the mark only if it still names the current job; a mark for another generation stays.
  if (shared_.job.height == height) shared_.solved_generation.compare_exchange_strong(generation, 0);
}

// Counts the block as accepted and drops the other entries of its height. `entry` and the
// iterators to those siblings are invalid afterwards, so callers return or start their walk again.
void BlockSubmitter::Accept(std::list<Pending>::iterator entry) {
  const int64_t height = entry->block.height;
  // The workers leave the height before it counts, so nothing they find afterwards is sent.
  StopJobAt(height);
  highest_accepted_ = std::max(highest_accepted_, height);
  accepted_hashes_[height] = entry->block.hash;
  while (accepted_hashes_.size() > kAcceptedHeightsKept)
    accepted_hashes_.erase(accepted_hashes_.begin());
  uint64_t siblings = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it != entry && it->block.height == height) {
      ++siblings;
      Uncount(*it);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  shared_.accepted.fetch_add(1);
  LogLine(Colour(kGreen), "accept", "block " + std::to_string(height) + " ACCEPTED by the node");
  Uncount(*entry);
  pending_.erase(entry);
  if (siblings > 0) Supersede(height, siblings);
}

// The counter takes every block, while the message comes once for a height.
void BlockSubmitter::Supersede(int64_t height, uint64_t count) {
  shared_.superseded.fetch_add(count);
  if (superseded_height_ == height) return;
  superseded_height_ = height;
  LogLine(Colour(kCyan), "miner",
          "the block the node took for height " + std::to_string(height) +
              " supersedes the other one(s) of ours found for that height; they are not sent");
}

// Looks through all entries of the height, not just the one asked about. If the look-up was for
// block A and the chain names our block B, then B is accepted and A goes as its sibling.
void BlockSubmitter::SettleByChain(std::list<Pending>::iterator entry,
                                   const std::string& chain_hash) {
  const int64_t height = entry->block.height;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->block.height == height && it->block.hash == chain_hash) {
      Accept(it);  // and `entry` with it, superseded
      return;
    }
  }
  LoseToAnotherBlock(entry);
}

void BlockSubmitter::LoseToAnotherBlock(std::list<Pending>::iterator entry) {
  // The texts are put together before Lose, which erases the entry they are taken from.
  const std::string height = std::to_string(entry->block.height);
  const std::string holds =
      entry->unclear ? "the node's best chain holds another block at height " + height
                     : "the node's tip moved on to height " + std::to_string(tip_height_) +
                           " before it took the block";
  const std::string last = entry->attempts == 0 ? std::string("it was not sent yet")
                                                : "the last try: " + entry->last_error;
  Lose(entry, "block " + height + " is lost: " + holds + " (" + last + ")", holds + "; " + last,
       false);
}

void BlockSubmitter::LookUpNow(Pending& pending, int64_t now) {
  pending.look_up = true;
  // Noting the tip keeps SettleByTip from asking again until the tip changes.
  pending.looked_up_tip = tip_hash_;
  pending.next_attempt = now;
}

// Counts, logs and saves the block, then erases the entry. `unconfirmed` selects the separate
// counter for blocks the node may have after all.
void BlockSubmitter::Lose(std::list<Pending>::iterator entry, const std::string& headline,
                          const std::string& reason, bool unconfirmed) {
  // Refers into the entry, so the file has to be written before the erase below.
  const SolvedBlock& block = entry->block;
  (unconfirmed ? unconfirmed_ : shared_.lost).fetch_add(1);
  LogLine(Colour(kRed), "error", OneLine(headline));
  ReportLostFile(WriteLostFile(block.height, block.job_id,
                               LostBlockText(block.height, block.job_id, block.extranonce2,
                                             block.nonce, block.header_hex, reason, block.hex)));
  Uncount(*entry);
  pending_.erase(entry);
}

// Runs without mutex_, so it reads the entry and leaves every change to Settle. `detail` carries
// the reason or, for kOtherInChain, the hash the chain holds at that height.
BlockSubmitter::Result BlockSubmitter::Attempt(const Pending& pending, std::string& detail) {
  try {
    if (pending.look_up) {
      const JsonValue hash = rpc_.Call(
          "getblockhash", "[" + std::to_string(pending.block.height) + "]", nullptr, &patience_);
      // A malformed answer counts as none, so the look-up is repeated and the block is not given
      // up on it.
      if (hash.type != JsonType::String || !IsBlockHash(hash.string.raw())) {
        detail = "the node named no block hash for height " +
                 std::to_string(pending.block.height);
        return Result::kNoAnswer;
      }
      if (hash.string.raw() == pending.block.hash) return Result::kAccepted;
      detail = hash.string.raw();
      return Result::kOtherInChain;
    }
    const JsonValue result =
        rpc_.Call("submitblock", "[\"" + pending.block.hex + "\"]", nullptr, &patience_);
    if (result.type == JsonType::Null) return Result::kAccepted;
    detail = Verdict(result);
    // The node has this very block, known before or stored on a branch that is not its best
    // chain: whether the chain holds it is the node's to say.
    if (detail == "duplicate" || detail == "inconclusive") return Result::kUnclear;
    return Result::kRejected;
  } catch (const RpcError& e) {
    detail = e.what();
    // This handler must stand before the one for std::runtime_error, so that the kind of failure
    // is still known here.
    if (e.failure == RpcFailure::kStopped) return Result::kStopped;
    // An error answer to the look-up: the node's chain does not reach the height (a node
    // answers "Block height out of range").
    if (e.failure == RpcFailure::kAnswer)
      return pending.look_up ? Result::kNotInChain : Result::kFailed;
    return Result::kNoAnswer;
  } catch (const std::runtime_error& e) {
    detail = e.what();
    return Result::kNoAnswer;
  } catch (const std::bad_alloc&) {
    // Treated like a missing answer: the block stays queued and is tried again.
    detail = "ran out of memory while sending the block";
    return Result::kNoAnswer;
  }
}

// Called with mutex_ held. Accepted, rejected, failed, stopped and other-in-chain results remove
// entries; the remaining ones leave the block queued with a new time.
void BlockSubmitter::Settle(std::list<Pending>::iterator entry, Result result,
                            const std::string& detail, int64_t now) {
  const std::string height = std::to_string(entry->block.height);
  switch (result) {
    case Result::kAccepted:
      Accept(entry);
      return;
    case Result::kRejected:
      Reject(entry, detail);
      return;
    case Result::kFailed: {
      // Copied because Lose erases the entry before the height is needed again.
      const int64_t failed_height = entry->block.height;
      Lose(entry, "block " + height + " was NOT sent: " + detail, detail, false);
      ReopenJobAt(failed_height);
      return;
    }
    case Result::kStopped:
      Lose(entry,
           "block " + height + ": the miner stopped before the node answered, so the node may "
           "or may not have it",
           "the miner stopped before the node answered; the node may have the block, and "
           "sending it again is harmless",
           true);
      return;
    case Result::kUnclear:
      // Counts as a try, which also tells SettleByTip that the node has seen a block for this
      // height.
      ++entry->attempts;
      entry->unclear = true;
      entry->last_error = "the node answered \"" + detail + "\"";
      LookUpNow(*entry, now);
      Uncount(*entry);
      return;
    case Result::kOtherInChain:
      SettleByChain(entry, detail);
      return;
    case Result::kNotInChain:
      // Not in the best chain yet, nor another block in its place: sent again.
      entry->look_up = false;
      entry->next_attempt = now + kRetryMs;
      Uncount(*entry);
      return;
    case Result::kNoAnswer:
      // A failed look-up does not raise `attempts`, so it triggers neither the warning nor the
      // reminder in Postpone.
      if (entry->look_up) {  // asked again in a while; the block's own warning stands
        entry->next_attempt = now + kRetryMs;
        Uncount(*entry);
        return;
      }
      Postpone(entry, detail, now);
      return;
  }
}

void BlockSubmitter::Reject(std::list<Pending>::iterator entry, const std::string& detail) {
  // Kept for the reopening at the end, when the entry is gone.
  const int64_t refused_height = entry->block.height;
  shared_.rejected.fetch_add(1);
  LogLine(Colour(kRed), "error",
          "the node rejected block " + std::to_string(refused_height) + ": " + OneLine(detail));
  const std::string name = RejectedBlockFileName(refused_height, detail);
  if (WriteTextFile(name, entry->block.hex + "\n"))
    LogLine(Colour(kGrey), "miner", "the block as sent is in " + name);
  Uncount(*entry);
  pending_.erase(entry);
  // The height is still open, so the workers may go back to it unless one of our blocks was taken
  // there.
  ReopenJobAt(refused_height);
}

void BlockSubmitter::Postpone(std::list<Pending>::iterator entry, const std::string& detail,
                              int64_t now) {
  const std::string height = std::to_string(entry->block.height);
  ++entry->attempts;
  // This try brought no verdict, so an earlier unclear answer no longer describes the block's
  // state.
  entry->unclear = false;
  entry->last_error = detail;
  Uncount(*entry);
  // Once more at once, then every 2 s.
  entry->next_attempt = entry->attempts == 1 ? now : now + kRetryMs;
  // One warning per height, then a reminder at most once a minute: a node that stays away
  // must not fill the log.
  if (entry->attempts == 1 && entry->block.height != warned_height_) {
    warned_height_ = entry->block.height;
    last_reminder_ = now;
    LogLine(Colour(kYellow), "warn",
            "block " + height + " did not reach the node: " + Sentence(OneLine(detail)) +
                " Sending it again every 2 s until the node takes it or its tip moves on.");
  } else if (entry->attempts > 1 && now - last_reminder_ >= kReminderMs) {
    last_reminder_ = now;
    LogLine(Colour(kYellow), "warn",
            "block " + height + " still has no verdict after " + std::to_string(entry->attempts) +
                " tries: " + OneLine(detail));
  }
}

// Settles what the tip alone decides. With the tip at 812, a waiting block 812 whose hash is the
// tip's is accepted, another block 812 is looked up or lost, and a block 813 is left alone.
void BlockSubmitter::SettleByTip() {
  if (tip_height_ < 0) return;
  const int64_t now = SteadyMilliseconds();
  const auto sent_at = [this](int64_t height) {
    for (const Pending& pending : pending_)
      if (pending.block.height == height && pending.attempts > 0) return true;
    return false;
  };
  // Accepting one block drops its siblings, so the walk starts over after every outcome.
  // Both outcomes erase the entry, so the walk stops at once rather than step past it.
  for (bool settled = true; settled;) {
    settled = false;
    for (auto entry = pending_.begin(); entry != pending_.end(); ++entry) {
      if (entry->block.hash == tip_hash_) {
        Accept(entry);
        settled = true;
        break;
      }
      // The second test skips entries already looked up under this tip, which would otherwise be
      // due again on every pass of Run.
      if (tip_height_ < entry->block.height || entry->looked_up_tip == tip_hash_) continue;
      // A block holds the height now. It may be one of ours whose verdict was lost: the
      // node's best chain says which, unless none of ours for the height was ever sent.
      if (sent_at(entry->block.height)) {
        // Erases nothing, so the walk can go on to the next entry.
        LookUpNow(*entry, now);
        continue;
      }
      // Another block holds the height: sending this one could only earn a refusal.
      LoseToAnotherBlock(entry);
      settled = true;
      break;
    }
    // Called with mutex_ held, here as in Run. The callback must not call HandOver, NoteTip or
    // Stop, which lock the same mutex.
    if (settled) on_outcome_();
  }
}

// Returns the entry to try now, or end(). `wake` is lowered to the earliest later time and is only
// useful when nothing is due.
std::list<BlockSubmitter::Pending>::iterator BlockSubmitter::NextDue(int64_t now, int64_t& wake) {
  auto next = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    // A block that was never sent goes ahead of all retries, in queue order, and still gets its
    // one try while stopping.
    if (it->attempts == 0 && !it->look_up) return it;
    // While stopping, blocks without a verdict are not sent again; only look-ups are still made.
    if (stopping_ && !it->look_up) continue;
    if (it->next_attempt <= now &&
        (next == pending_.end() || it->next_attempt < next->next_attempt))
      next = it;
    wake = std::min(wake, it->next_attempt);
  }
  return next;
}

// Ends because Lose erases the front entry on each pass. Every entry gets its file here, whether
// or not it was ever sent.
void BlockSubmitter::LoseAllUnsettled() {
  while (!pending_.empty()) {
    auto entry = pending_.begin();
    const std::string height = std::to_string(entry->block.height);
    if (entry->attempts == 0) {
      Lose(entry, "block " + height + " was NOT sent: the miner stopped first",
           "the miner stopped before the block could be sent", false);
    } else {
      Lose(entry,
           "block " + height +
               " was still waiting for the node when the miner stopped: " + entry->last_error,
           "the miner stopped while the node had not taken the block; the last try: " +
               entry->last_error,
           false);
    }
  }
}

// Each pass first applies the tip, then tries one due entry or sleeps. The tip goes first so that
// a block the chain already holds is not sent once more.
void BlockSubmitter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool looked_up_at_stop = false;
  for (;;) {
    SettleByTip();
    const int64_t now = SteadyMilliseconds();
    if (stopping_ && !looked_up_at_stop) {
      // A block sent without a verdict may be in the chain: the node is asked once before
      // the block is written down as lost.
      looked_up_at_stop = true;
      for (Pending& pending : pending_)
        if (pending.attempts > 0) LookUpNow(pending, now);
    }
    // Sleeps at most 250 ms, less when an entry is due sooner. HandOver, NoteTip and Stop wake it
    // early, and a needless wake-up just costs one more pass.
    int64_t wake = now + 250;
    const auto next = NextDue(now, wake);
    // Stopping ends once nothing is due or Stop has withdrawn its patience. A look-up that failed
    // is due only later, so it does not delay the end.
    if (stopping_ && (next == pending_.end() || !patience_.load())) {
      LoseAllUnsettled();
      finished_ = true;
      changed_.notify_all();
      on_outcome_();
      return;
    }
    if (next == pending_.end()) {
      changed_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(wake - now, 1)));
      continue;
    }

    // A postponed entry was uncounted; it counts again while this try is under way.
    if (!next->counted) {
      next->counted = true;
      submitting_.fetch_add(1);
    }
    // Only this thread changes or erases entries, so `next` stays as it is while unlocked.
    lock.unlock();
    // HandOver may append during the call, which leaves iterators into a std::list valid.
    std::string detail;
    const Result result = Attempt(*next, detail);
    lock.lock();
    // Takes the time anew, because the call may have lasted long and the retry delay should start
    // from its end.
    Settle(next, result, detail, SteadyMilliseconds());
    on_outcome_();
  }
}

// Gives Run up to `grace_ms` to finish. After that it only withdraws the patience and returns, so
// Run may still be writing its last files.
void BlockSubmitter::Stop(int64_t grace_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  if (!changed_.wait_for(lock, std::chrono::milliseconds(grace_ms), [this] { return finished_; }))
    patience_.store(false);  // a try under way gives up within a quarter second
}

// The callback keeps references to all three objects, which must outlive it. It returns true only
// when HandOver did not queue the block; no block, a queued block and a failed rebuild all give
// false.
SolutionCallback MakeSoloSolutionCallback(SoloContext& context, SharedState& shared,
                                          BlockSubmitter& submitter) {
  return [&context, &shared, &submitter](const StratumJob& job, const Bytes& extranonce2,
                                         uint32_t nonce, bool is_block,
                                         const uint8_t* header) -> bool {
    if (!is_block) return false;
    SolvedBlock block;
    std::string error;
    try {
      block.height = job.height;
      block.job_id = job.job_id;
      block.extranonce2 = extranonce2;
      block.nonce = nonce;
      if (header) block.header_hex = ToHex(header, 80);
      const Bytes built = context.BuildBlock(job, extranonce2, nonce, header);
      uint8_t hash[32];
      // The block hash covers just the 80 header bytes. It is put into display form because it is
      // compared with the hashes the node names.
      Sha256d(built.data(), 80, hash);
      block.hash = DisplayHex(hash);
      // The previous hash starts at byte 4 of the header, after the version.
      block.previous_block_hash = DisplayHex(built.data() + 4);
      block.hex = ToHex(built);
      return !submitter.HandOver(std::move(block));
    } catch (const std::runtime_error& e) {
      error = e.what();
    } catch (const std::bad_alloc&) {
      error = "ran out of memory while rebuilding the block";
    }
    // The block never reached the submitter, so it is counted and saved here. Its file has the
    // job, nonce and reason but no block line.
    shared.lost.fetch_add(1);
    LogLine(Colour(kRed), "error",
            "block " + std::to_string(job.height) + " was NOT sent: " + OneLine(error));
    ReportLostFile(WriteLostFile(
        job.height, job.job_id,
        LostBlockText(job.height, job.job_id, extranonce2, nonce,
                      header ? ToHex(header, 80) : std::string(), error, std::string())));
    return false;
  };
}

}  // namespace kuv
