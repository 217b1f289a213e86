/*
 * Builds the two inputs of an end-to-end agent run, the JSON work item and the argument vector,
 * from plain values without starting anything.
 */
#include "support/agent_run.h"

namespace testsupport {

common::utils::Value GetStep(const std::string& id, int step, const std::string& url) {
  using common::utils::Value;
  // The meta ids derive from `id`: "e2e" gives "bucket-e2e" and "org-e2e", so steps with different
  // ids get different buckets and organizations.
  return {{"id", id},
          {"step", static_cast<double>(step)},
          {"request",
           {{"method", "GET"},
            {"url", url},
            {"headers", Value::object()},
            {"meta", {{"bucket_id", "bucket-" + id}, {"organization_id", "org-" + id}}}}}};
}

std::vector<std::string> AgentArgv(const TempDir& dir, const std::string& apiHost, const AgentIdentity& who,
                                   const std::vector<std::string>& extra) {
  std::vector<std::string> argv{OSTREL_BINARY,
                                "--token=" + who.token,
                                "--team-id=" + who.teamId,
                                "--agent-id=" + who.agentId,
                                "--name=" + who.name,
                                "--skip-configfile",
                                "--api-host=" + apiHost,
                                "--file-cache-dir=" + dir.File("cache")};
  // The extra arguments go last, after the fixed ones, in the order given.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace testsupport
