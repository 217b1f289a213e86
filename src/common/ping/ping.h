#pragma once
// The ping probe run after a failed test request. Which probes run after a failed step, and against
// which address, is decided by result assembly in the agent package.
#include <memory>
#include <string>

#include "common/utils/context.h"
#include "common/utils/error.h"

namespace common::ping {

// Runs `ping "-c <count>" <address>` and returns what it printed when it exits with status 0, else the
// failure (logged at ERROR unless its text contains "status 1"). Cancelling `ctx` kills the tool.
utils::Result<std::string> Ping(const std::shared_ptr<utils::Context>& ctx, const std::string& address,
                                int count);

}  // namespace common::ping
