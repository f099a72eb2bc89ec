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
  // Written into a buffer of the final size: version, marker and flag, the rest of the
  // coinbase up to its lock time, one witness item (the 32-byte reserved value the witness
  // commitment assumes), the lock time.
  Bytes out(job.coinb1.size() + job.extranonce1.size() + extranonce2.size() + job.coinb2.size() +
            36);
  auto at = std::copy(job.coinb1.begin(), job.coinb1.begin() + 4, out.begin());
  *at++ = 0x00;  // witness marker
  *at++ = 0x01;  // witness flag
  at = std::copy(job.coinb1.begin() + 4, job.coinb1.end(), at);
  at = std::copy(job.extranonce1.begin(), job.extranonce1.end(), at);
  at = std::copy(extranonce2.begin(), extranonce2.end(), at);
  at = std::copy(job.coinb2.begin(), job.coinb2.end() - 4, at);
  *at++ = 0x01;
  *at++ = 0x20;
  at = std::fill_n(at, 32, 0x00);
  std::copy(job.coinb2.end() - 4, job.coinb2.end(), at);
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
