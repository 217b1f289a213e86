#pragma once
// The whole "/metrics" page: the agent's counters and histograms, the live figures of the manager and
// the result spool, the build info and the process metrics.
#include <memory>
#include <string>

#include "ostrel/manager/manager.h"
#include "ostrel/metrics/agent_metrics.h"
#include "ostrel/metrics/process_stats.h"
#include "ostrel/spool/result_spool.h"

namespace ostrel {

struct MetricsSources {
  std::shared_ptr<Manager> manager;    // workers running and free slots; readiness
  std::shared_ptr<ResultSpool> spool;  // null when the spool is off or could not be opened
  std::string version;                 // e.g. "1.22"
  std::string revision;                // the source revision, "unknown" when the build had none
  bool signedIn = false;
};

// The exposition text of `metrics` and `sources` with the given process figures.
std::string RenderMetrics(const AgentMetrics& metrics, const MetricsSources& sources, const ProcessStats& process);

}  // namespace ostrel
