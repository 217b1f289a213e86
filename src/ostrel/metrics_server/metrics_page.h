#pragma once
// The whole "/metrics" page: the agent's counters and histograms, the live figures of the manager and
// the result spool, the build info and the process metrics.
#include <cstdint>
#include <functional>
#include <string>

#include "ostrel/manager/manager_status.h"
#include "ostrel/metrics/agent_metrics.h"
#include "ostrel/metrics/process_stats.h"

namespace ostrel {

// The live figures of the manager and the result spool, read at each scrape through callbacks that
// start-up wires in: the page needs their figures, not the objects.
struct WorkerFigures {
  int64_t running = 0;  // steps running now
  int64_t threads = 0;  // steps the agent may run at once
};
struct SpoolFigures {
  size_t batches = 0;
  int64_t bytes = 0;
};

struct MetricsSources {
  std::function<ManagerStatus()> status;   // empty before the manager exists
  std::function<WorkerFigures()> workers;  // empty before the manager exists
  std::function<SpoolFigures()> spool;     // empty when the spool is off or could not be opened
  std::string version;                     // e.g. "1.22"
  std::string revision;                    // the source revision, "unknown" when the build had none
  bool signedIn = false;
};

// The exposition text of `metrics` and `sources` with the given process figures.
std::string RenderMetrics(const AgentMetrics& metrics, const MetricsSources& sources, const ProcessStats& process);

}  // namespace ostrel
