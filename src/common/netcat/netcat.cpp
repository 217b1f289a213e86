#include "common/netcat/netcat.h"

#include "common/log/log.h"
#include "common/ping/command.h"

namespace common::netcat {

utils::Result<std::string> Netcat(const std::shared_ptr<utils::Context>& ctx, const std::string& address,
                                  const std::string& port) {
  ping::CommandResult r = ping::RunCommand(ctx, {"nc", "-w 2", address, port}, std::string("test"));
  if (!r.err) return {std::move(r.output), {}};
  // nc exits with status 1 when the port refuses or times out: that outcome is the probe's answer.
  if (r.err.text.find("status 1") != std::string::npos) return {r.err.text + ", " + r.output, {}};
  common::log::Debugf("Could not complete diagnosic netcat to %s: %s", common::log::Field("address", address), r.err);
  return {"", std::move(r.err)};
}

}  // namespace common::netcat
