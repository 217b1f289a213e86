/*
 * Checks the conditions for readiness in a fixed order and returns the first one that fails, so
 * manager state hides a missing sign-in, which in turn hides fetch trouble.
 */
#include "ostrel/metrics_server/readiness.h"

namespace ostrel {

std::string NotReadyReason(const ReadinessFacts& f) {
  switch (f.status) {
    case ManagerStatus::Unset: return "not ready: the agent is starting";
    case ManagerStatus::Stopping: return "not ready: the agent is stopping";
    case ManagerStatus::Stopped: return "not ready: the agent has stopped";
    case ManagerStatus::Running: break;
  }
  if (!f.signedIn) return "not ready: not signed in to the service";
  if (!f.lastFetchSuccess) return "not ready: no work fetch has succeeded yet";
  // The cast drops the fraction: an age of 30.9 s becomes 30 and still passes, while 31 s fails.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(f.now - *f.lastFetchSuccess);
  if (age > kReadyFetchAge) {
    return "not ready: the last successful work fetch was " + std::to_string(age.count()) + " s ago (limit " +
           std::to_string(kReadyFetchAge.count()) + " s)";
  }
  return "";
}

}  // namespace ostrel
