/*
 * Checks the API client settings, records the host name in the context and then blocks until a
 * signal arrives. The remaining steps have empty bodies and leave the context unchanged. The
 * signal channel must be set before RunManager, which dereferences it.
 */
#include "ostrel/startup_steps.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log/log.h"
#include "common/utils/utils.h"

namespace ostrel {

struct StartupState {};

void PrepareLineReader(StartupContext&) {}

void BuildLocalClientCertificate(StartupContext&) {}

void SignIn(StartupContext&) {}

void ConfigureApiClient(StartupContext& ctx) {
  if (ctx.options.token.empty()) common::log::Fatal("Bearer token must be provided for API client");
  // Zero and negative counts are both refused; 1 is the smallest accepted.
  if (ctx.options.threads < 1)
    common::log::Fatal("Idle connection pool size for API client much be greater than 0");
}

void ChooseTeam(StartupContext&) {}

void ShowAndOfferToSaveConfig(StartupContext&) {}

void ReadHostIdentity(StartupContext& ctx) {
  char host[256] = {};
  // The last byte stays zero, so even a truncated name is terminated.
  if (gethostname(host, sizeof host - 1) != 0) common::log::Fatal(common::utils::OtherError(common::utils::ErrnoText(errno)));
  ctx.hostName = host;
}

void CreateRequestQueue(StartupContext&) {}
void CreateBatcher(StartupContext&) {}
void CreateManager(StartupContext&) {}
void LaunchStatusServer(StartupContext&) {}

// Until the manager runs the loop, start-up waits for a shutdown signal and ends in order.
void RunManager(StartupContext& ctx) { ctx.signalChannel->Pop(); }

}  // namespace ostrel
