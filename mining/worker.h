// The hashing threads.
#pragma once

#include <cstdint>

#include "base/hex.h"

namespace kuv {

class RandomXEngine;
struct SharedState;

// Thread entry, naming its thread "kuv-hash-<index>": waits for the engine's VMs, then hashes
// whatever work `shared` holds in batches of 64 nonces until the running flag is cleared.
// While `shared.pause` holds a reason it hashes nothing, and it stops within the batch in
// hand when one arrives.
void WorkerMain(int index, RandomXEngine& engine, SharedState& shared);

// The extranonce2 of a worker: its index laid into `size` (1 to 8) bytes so that no two
// threads ever hash the same header.
Bytes WorkerExtranonce2(int index, int size);

}  // namespace kuv
