#pragma once
// The local service simulator (tools/ostrel-sim) as a child process, for runs of the real agent binary:
//
//   testsupport::TempDir dir;
//   testsupport::Simulator sim(dir, items, {"--batch", "200"});    // serves `items`, then reports done
//   run the agent with "--api-host=" + sim.BaseUrl()
//   sim.WaitFor([](const Value& s) { return s.value("done", false); }, 60s);
//   for (const Value& result : sim.Results()) ...
//
// Its scenario, port file and received results live in `dir`, which must outlive it. It is killed (by PID)
// at scope end.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/utils/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace testsupport {

class Simulator {
 public:
  // Starts the simulator on `items` with `extraArgs` added to its command line. Throws std::runtime_error
  // when it has not told its port within ten seconds.
  Simulator(const TempDir& dir, const std::vector<common::utils::Value>& items,
            const std::vector<std::string>& extraArgs = {});

  int Port() const { return port; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Its /sim/status document; null when it does not answer.
  common::utils::Value Status() const;
  // Polls the status until `cond` holds for it; false after `limit`.
  bool WaitFor(const std::function<bool(const common::utils::Value&)>& cond, std::chrono::milliseconds limit) const;
  // Posts `orders` to /sim/control; true when it answered 200.
  bool Control(const common::utils::Value& orders) const;
  // Every result item the simulator received, in the order received.
  std::vector<common::utils::Value> Results() const;

 private:
  const TempDir& dir;
  int port = 0;
  std::unique_ptr<Process> process;
};

}  // namespace testsupport
