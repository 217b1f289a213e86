#pragma once
// Runs one external diagnostic tool (ping, nc, dig) without a shell: the addresses it gets come from
// test steps, so they are passed as single arguments and never interpreted. Shared by the ping, netcat
// and dig packages.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/utils/context.h"
#include "common/utils/error.h"

namespace common::ping {

struct CommandResult {
  std::string output;  // standard output and standard error together, in the order written
  // Empty when the tool exited with status 0. Otherwise "exit status N", "signal: killed" (and the
  // like for other signals), or the reason the tool could not be started.
  utils::Error err;
};

// Runs argv[0] (found through PATH, with the agent's environment) with `argv`, feeding `input` to its
// standard input from a second thread and then closing it (nullopt: the tool's standard input is
// /dev/null). Waits for the tool to end; when `ctx` is cancelled first the tool is killed and reaped.
// Called from any thread; each call owns its child process.
CommandResult RunCommand(const std::shared_ptr<utils::Context>& ctx, const std::vector<std::string>& argv,
                         const std::optional<std::string>& input = std::nullopt);

}  // namespace common::ping
