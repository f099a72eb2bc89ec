// One unit of work, from a pool's mining.notify or from a solo block template.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/peer_text.h"

namespace kuv {

struct StratumJob {
  PeerText job_id;  // the pool's own name for the job, sent back with each share as it came
  Hash32 prevhash{};                 // already in header byte order
  Bytes coinb1;                      // coinbase up to extranonce1 (legacy serialisation)
  Bytes coinb2;                      // coinbase after extranonce2; ends with the lock time
  std::vector<Hash32> merkle_branch;  // used as decoded, no reversal
  uint32_t version = 0;
  uint32_t nbits = 0;
  uint32_t ntime = 0;
  bool clean_jobs = false;
  Bytes seed_hash;  // the RandomX key
  Bytes extranonce1;
  int extranonce2_size = 4;    // 1 to 8
  std::string extranonce2_hex;  // set only in a worker's private copy
  int64_t height = 0;
  bool ready = false;
  // Which pool connection sent the job; its shares go back to that one only.
  uint64_t source = 0;

  // The 80-byte header for this extranonce2, nonce field 0. Deterministic.
  void BuildHeader(const Bytes& extranonce2, uint8_t* header) const;
};

// The coinbase in its plain serialisation: coinb1 || extranonce1 || extranonce2 || coinb2.
Bytes PlainCoinbase(const StratumJob& job, const Bytes& extranonce2);

// The coinbase in witness serialisation (marker, flag, one 32-zero-byte witness item).
// Throws std::runtime_error when a coinbase half is shorter than 4 bytes.
Bytes WitnessCoinbase(const StratumJob& job, const Bytes& extranonce2);

// The pool's prevhash text, decoded to 32 bytes, in header order: the eight 4-byte groups
// taken in reverse order, the bytes inside each group unchanged.
Hash32 PrevhashFromPool(const Bytes& pool_bytes);

// The block height pushed at the start of the coinbase script, or 0.
int64_t HeightFromCoinb1(const Bytes& coinb1);

}  // namespace kuv
