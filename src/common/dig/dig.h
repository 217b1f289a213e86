#pragma once
// The DNS probe run after a failed name lookup of a test request.
#include <memory>
#include <string>

#include "common/utils/context.h"
#include "common/utils/error.h"

namespace common::dig {

// Runs `dig <host>` and returns what it printed when it exits with status 0, else the failure (logged
// at ERROR unless its text contains "status 1"). Cancelling `ctx` kills the tool.
utils::Result<std::string> Dig(const std::shared_ptr<utils::Context>& ctx, const std::string& host);

}  // namespace common::dig
