#pragma once
// The pieces every end-to-end run of the real agent binary shares: the work item of a plain GET step, and
// the agent's command line for a run against a stand-in service with everything it writes in one
// temporary directory.
//
//   std::vector<Value> items{testsupport::GetStep("e2e", 1, target.Url("/ok"))};
//   Process agent(testsupport::AgentArgv(dir, sim.BaseUrl(), {.agentId = "agent-e2e", .name = "e2e agent"},
//                                        {"-l", dir.File("agent.log")}));
#include <string>
#include <vector>

#include "common/utils/json.h"
#include "support/temp_dir.h"

namespace testsupport {

// A GET step against `url` as the service hands it out: id, step, request with no headers and the
// bucket and organization of its stored files in meta.
common::utils::Value GetStep(const std::string& id, int step, const std::string& url);

// Who the agent is for the service.
struct AgentIdentity {
  std::string token = "sim-token";
  std::string teamId = "sim-team";
  std::string agentId = "agent-test";
  std::string name = "test agent";
};

// The agent binary with `who`, no configuration file, `apiHost` as the service and its file cache in
// `dir`, then `extra` (a run that reads the log from a file adds "-l" and the path).
std::vector<std::string> AgentArgv(const TempDir& dir, const std::string& apiHost, const AgentIdentity& who,
                                   const std::vector<std::string>& extra = {});

}  // namespace testsupport
