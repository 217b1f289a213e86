#include "common/ping/ping.h"

#include "common/log/log.h"
#include "common/ping/command.h"

namespace common::ping {

utils::Result<std::string> Ping(const std::shared_ptr<utils::Context>& ctx, const std::string& address,
                                int count) {
  // "-c N" is one argument on purpose: ping reads the option and its value from it.
  CommandResult r = RunCommand(ctx, {"ping", "-c " + std::to_string(count), address});
  if (!r.err) return {std::move(r.output), {}};
  // Status 1 (and its kin) only says the host did not answer; that is what the probe is for.
  if (r.err.text.find("status 1") == std::string::npos)
    common::log::Errorf("Could not complete diagnosic ping to %s: %s", common::log::Field("address", address), r.err);
  return {"", std::move(r.err)};
}

}  // namespace common::ping
