#include "mining/stratum_job.h"

#include <stdexcept>

#include "base/sha256.h"

namespace kuv {

Bytes PlainCoinbase(const StratumJob& job, const Bytes& extranonce2) {
  Bytes coinbase;
  coinbase.reserve(job.coinb1.size() + job.extranonce1.size() + extranonce2.size() +
                   job.coinb2.size());
  coinbase.insert(coinbase.end(), job.coinb1.begin(), job.coinb1.end());
  coinbase.insert(coinbase.end(), job.extranonce1.begin(), job.extranonce1.end());
  coinbase.insert(coinbase.end(), extranonce2.begin(), extranonce2.end());
  coinbase.insert(coinbase.end(), job.coinb2.begin(), job.coinb2.end());
  return coinbase;
}

void StratumJob::BuildHeader(const Bytes& extranonce2, uint8_t* header) const {
  const Bytes coinbase = PlainCoinbase(*this, extranonce2);

  uint8_t root[32];
  Sha256d(coinbase.data(), coinbase.size(), root);
  // The running hash is always the left half of each merkle step.
  for (const Hash32& sibling : merkle_branch) Sha256dPair(root, sibling.data(), root);

  WriteLE32(header, version);
  std::copy(prevhash.begin(), prevhash.end(), header + 4);
  std::copy(root, root + 32, header + 36);
  WriteLE32(header + 68, ntime);
  WriteLE32(header + 72, nbits);
  WriteLE32(header + 76, 0);
}

Bytes WitnessCoinbase(const StratumJob& job, const Bytes& extranonce2) {
  if (job.coinb1.size() < 4 || job.coinb2.size() < 4)
    throw std::runtime_error("the coinbase halves are too short to be real");
  Bytes out;
  out.reserve(job.coinb1.size() + job.extranonce1.size() + extranonce2.size() + job.coinb2.size() +
              36);
  out.insert(out.end(), job.coinb1.begin(), job.coinb1.begin() + 4);
  out.push_back(0x00);  // witness marker
  out.push_back(0x01);  // witness flag
  out.insert(out.end(), job.coinb1.begin() + 4, job.coinb1.end());
  out.insert(out.end(), job.extranonce1.begin(), job.extranonce1.end());
  out.insert(out.end(), extranonce2.begin(), extranonce2.end());
  out.insert(out.end(), job.coinb2.begin(), job.coinb2.end() - 4);
  // One witness item: the 32-byte reserved value the witness commitment assumes.
  out.push_back(0x01);
  out.push_back(0x20);
  out.insert(out.end(), 32, 0x00);
  out.insert(out.end(), job.coinb2.end() - 4, job.coinb2.end());
  return out;
}

Hash32 PrevhashFromPool(const Bytes& pool_bytes) {
  Hash32 out{};
  if (pool_bytes.size() != 32) return out;
  // Pools send each 4-byte word of the display-order hash byte-swapped; taking the
  // words in reverse order yields the fully reversed (header) order.
  for (int group = 0; group < 8; ++group) {
    for (int i = 0; i < 4; ++i) out[4 * group + i] = pool_bytes[4 * (7 - group) + i];
  }
  return out;
}

int64_t HeightFromCoinb1(const Bytes& coinb1) {
  // version 4, input count 1, previous txid 32, previous index 4, script length 1
  constexpr size_t kScriptStart = 42;
  if (coinb1.size() < kScriptStart + 1) return 0;
  const size_t push = coinb1[kScriptStart];
  if (push < 1 || push > 4 || coinb1.size() < kScriptStart + 1 + push) return 0;
  int64_t height = 0;
  for (size_t i = 0; i < push; ++i) height |= int64_t(coinb1[kScriptStart + 1 + i]) << (8 * i);
  return height;
}

}  // namespace kuv
