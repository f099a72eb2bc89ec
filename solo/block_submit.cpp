#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "solo/block_template.h"

namespace kuv {

namespace {

// Null means accepted; a String is the node's own reason; anything else is a refusal
// without one.
std::string Verdict(const JsonValue& result) {
  if (result.type == JsonType::Null) return "";
  if (result.type == JsonType::String) return result.string;
  return "rejected";
}

// Every byte that is not an ASCII letter or digit becomes "-": the text came from outside
// and must not carry a path separator into a file name.
std::string FileNamePart(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) c = '-';
  }
  return out;
}

// Our own job ids are "height.counter" and are used as they are; anything else is cleaned
// like a node's reason.
std::string JobIdFileNamePart(const std::string& job_id) {
  const bool ours = !job_id.empty() &&
                    job_id.find_first_not_of("0123456789.") == std::string::npos &&
                    job_id.find("..") == std::string::npos;
  return ours ? job_id : FileNamePart(job_id);
}

bool WriteTextFile(const std::string& name, const std::string& text) {
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

Bytes BlockCoinbase(const StratumJob& job, const Bytes& extranonce2, bool witness) {
  return witness ? WitnessCoinbase(job, extranonce2) : PlainCoinbase(job, extranonce2);
}

Bytes SerializeBlock(const uint8_t* header, const Bytes& coinbase,
                     const std::vector<TemplateTransaction>& transactions) {
  Bytes count;
  WriteCompactSize(count, transactions.size() + 1);
  size_t size = 80 + count.size() + coinbase.size();
  for (const auto& transaction : transactions) size += transaction.data.size();

  Bytes block(size);
  uint8_t* out = block.data();
  const auto put = [&out](const uint8_t* data, size_t length) {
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

std::string RejectedBlockFileName(int64_t height, const std::string& reason) {
  return "kuv-miner-rejected-" + std::to_string(height) + "-" + FileNamePart(reason) + ".hex";
}

std::string LostBlockFileName(int64_t height, const std::string& job_id) {
  return "kuv-miner-lost-" + std::to_string(height) + "-" + JobIdFileNamePart(job_id) + ".txt";
}

std::string SoloContext::SubmitBlock(const StratumJob& job, const Bytes& extranonce2,
                                     uint32_t nonce, const uint8_t* header,
                                     std::string* block_hex) {
  std::vector<TemplateTransaction> transactions;
  bool witness = false;
  {
    std::lock_guard<std::mutex> guard(held_mutex);
    const HeldTemplate* found = nullptr;
    for (const auto& entry : held) {
      if (entry.job_id == job.job_id) {
        found = &entry;
        break;
      }
    }
    if (!found)
      throw std::runtime_error("job " + job.job_id +
                               " is no longer held, so the transactions it was built from are "
                               "unknown. The block is not sent rather than sent wrong.");
    transactions = found->transactions;
    witness = found->witness_coinbase;
  }

  uint8_t rebuilt[80];
  job.BuildHeader(extranonce2, rebuilt);
  WriteLE32(rebuilt + 76, nonce);
  if (header && std::memcmp(header, rebuilt, 80) != 0)
    throw std::runtime_error(
        "the block does not match the work. The eighty bytes that were hashed are\n    " +
        ToHex(header, 80) + "\nand rebuilding them from the same job gave\n    " +
        ToHex(rebuilt, 80) +
        "\nThe block is not sent: its proof of work is for the first header and it carries "
        "the second.");

  const std::string hex =
      ToHex(SerializeBlock(rebuilt, BlockCoinbase(job, extranonce2, witness), transactions));
  if (block_hex) *block_hex = hex;
  return Verdict(rpc.Call("submitblock", "[\"" + hex + "\"]"));
}

std::string SoloContext::CheckProposal(std::string* block_hex) {
  if (!has_template) throw std::runtime_error("there is no template to check");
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

SolutionCallback MakeSoloSolutionCallback(SoloContext& context, SharedState& shared) {
  return [&context, &shared](const StratumJob& job, const Bytes& extranonce2, uint32_t nonce,
                             bool is_block, const uint8_t* header) -> bool {
    if (!is_block) return false;
    const std::string height = std::to_string(job.height);
    std::string block_hex;
    std::string verdict;
    try {
      verdict = context.SubmitBlock(job, extranonce2, nonce, header, &block_hex);
    } catch (const std::runtime_error& e) {
      shared.lost.fetch_add(1);
      LogLine(Colour(kRed), "error", "block " + height + " was NOT sent: " + e.what());
      const std::string name = LostBlockFileName(job.height, job.job_id);
      const std::string text = "height " + height + "\njob " + job.job_id + "\nextranonce2 " +
                               ToHex(extranonce2) + "\nnonce " + std::to_string(nonce) +
                               "\nheader " + (header ? ToHex(header, 80) : std::string()) +
                               "\nreason " + e.what() + "\n";
      if (WriteTextFile(name, text))
        LogLine(Colour(kGrey), "miner",
                "what was solved is in " + name +
                    " -- keep it, it is a block nobody can rebuild later");
      return false;
    }

    if (verdict.empty()) {
      shared.accepted.fetch_add(1);
      LogLine(Colour(kGreen), "accept", "block " + height + " ACCEPTED by the node");
      return true;
    }
    shared.rejected.fetch_add(1);
    LogLine(Colour(kRed), "error", "the node rejected block " + height + ": " + verdict);
    const std::string name = RejectedBlockFileName(job.height, verdict);
    if (WriteTextFile(name, block_hex + "\n"))
      LogLine(Colour(kGrey), "miner", "the block as sent is in " + name);
    return false;
  };
}

}  // namespace kuv
