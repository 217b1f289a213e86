/*
 * Runs the external dig tool through ping::RunCommand and hands back either its output or its
 * error, never both; the error's text decides whether it is logged.
 */
#include "common/dig/dig.h"

#include "common/log/log.h"
#include "common/ping/command.h"

namespace common::dig {

utils::Result<std::string> Dig(const std::shared_ptr<utils::Context>& ctx, const std::string& host) {
  ping::CommandResult r = ping::RunCommand(ctx, {"dig", host});
  if (!r.err) return {std::move(r.output), {}};
  if (r.err.text.find("status 1") == std::string::npos)
    common::log::Errorf("Could not complete diagnosic dig to %s: %s", common::log::Field("host", host), r.err);
  return {"", std::move(r.err)};
}

}  // namespace common::dig
