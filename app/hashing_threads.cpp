#include "app/hashing_threads.h"

#include <atomic>
#include <memory>

#include "base/log.h"
#include "mining/worker.h"

namespace kuv {

std::vector<std::thread> StartHashingThreads(int threads, CpuPriority priority,
                                             RandomXEngine& engine, SharedState& shared) {
  auto warned = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> workers;
  for (int index = 0; index < threads; ++index) {
    workers.emplace_back([index, priority, warned, &engine, &shared] {
      std::string error;
      if (!ApplyToThisThread(priority, error) && !warned->exchange(true)) {
        LogLine(Colour(kYellow), "warn",
                std::string("the hashing threads cannot take ") + CpuPriorityName(priority) +
                    " priority (" + error + "); they hash at the priority they have");
      }
      WorkerMain(index, engine, shared);
    });
  }
  return workers;
}

std::string ThreadsLine(int threads, int cores, CpuPriority priority) {
  return "threads  " + std::to_string(threads) + " of " + std::to_string(cores) + " cores, " +
         CpuPriorityName(priority) + " priority";
}

}  // namespace kuv
