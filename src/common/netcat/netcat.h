#pragma once
// The port probe run after a failed test request.
#include <memory>
#include <string>

#include "common/utils/context.h"
#include "common/utils/error.h"

namespace common::netcat {

// Runs `nc "-w 2" <address> <port>` with "test" written to its input. Exit status 0: what it printed.
// A failure whose text contains "status 1": "<failure>, <output>" as text, without failure. Any other
// failure is logged at DEBUG and returned. Cancelling `ctx` kills the tool.
utils::Result<std::string> Netcat(const std::shared_ptr<utils::Context>& ctx, const std::string& address,
                                  const std::string& port);

}  // namespace common::netcat
