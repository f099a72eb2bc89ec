#include "mining/shared_state.h"

namespace kuv {

void SharedState::Publish(const StratumJob& new_job) {
  {
    std::lock_guard<std::mutex> guard(job_mutex);
    job = new_job;
  }
  // Bumped after the copy, so a worker that sees the new generation sees the new job.
  job_generation.fetch_add(1);
}

void SharedState::SetPoolDifficulty(double new_difficulty) {
  difficulty.exchange(new_difficulty);
  job_generation.fetch_add(1);
}

}  // namespace kuv
