// Placeholder until the step execution lands: every step ends at once and signals "done".
#include "ostrel/worker.h"

namespace ostrel {

void Worker::process(const common::utils::Value&) {
  startTime = std::chrono::system_clock::now();
  Finished = true;
  FinishedTime = std::chrono::system_clock::now();
  FinishedSignal->Send("done");
}

}  // namespace ostrel
