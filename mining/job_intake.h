// Admitting a new job: the engine gets the job's key and its VMs, then the workers get the job.
#pragma once

#include "engine/randomx_engine.h"
#include "mining/shared_state.h"
#include "mining/stratum_job.h"

namespace kuv {

// Switches the engine to the job's key if needed, creates `threads` VMs the first time,
// publishes the job into `shared` and logs its job line. The key is set before the job is
// published, so no worker holds the job before the engine can hash it. False (after logging
// the error and clearing the running flag) stops the miner.
bool PrepareJob(RandomXEngine& engine, SharedState& shared, int threads, const StratumJob& job);

}  // namespace kuv
