#pragma once
// The manager's internal steps, for tests and benchmarks that drive them one at a time: one fetch on the
// caller's thread, a worker registered without an item, the orderly stop alone, and the hook that runs a
// started worker's item in place of the worker itself.
#include <functional>
#include <memory>
#include <string>

#include "common/utils/json.h"
#include "common/utils/wait_group.h"
#include "ostrel/manager/manager.h"

namespace ostrel {

class ManagerTestPeer {
 public:
  using RunWorker = std::function<void(Worker& worker, const common::utils::Value& item)>;

  // Started workers run `run` instead of their item (set before the first fetch).
  static void SetRunWorker(Manager& m, RunWorker run) { m.runWorker = std::move(run); }
  // One fetch on this thread, counted in the fetch group as the loop counts it.
  static void FetchOnce(Manager& m, const std::string& mode = "pull") {
    m.fetchGroup.Add(1);
    m.fetchWork(mode);
  }
  // One fetch whose count the caller has raised in the fetch group already.
  static void FetchWork(Manager& m, const std::string& mode) { m.fetchWork(mode); }
  static std::shared_ptr<Worker> CreateWorker(Manager& m) { return m.createWorker(); }
  static void StopWorkers(Manager& m) { m.stopWorkers(); }
  static common::utils::WaitGroup& FetchGroup(Manager& m) { return m.fetchGroup; }
  static common::utils::WaitGroup& WorkersGroup(Manager& m) { return m.workersGroup; }
};

}  // namespace ostrel
