#pragma once
// The readiness rule for "/readyz": an orchestrator sends work (and traffic) only to an agent that is
// running, signed in and in touch with the service, so the agent is ready while its last successful
// work fetch is at most kReadyFetchAge old.
#include <chrono>
#include <optional>
#include <string>

#include "ostrel/manager/manager_status.h"

namespace ostrel {

inline constexpr std::chrono::seconds kReadyFetchAge{30};

struct ReadinessFacts {
  ManagerStatus status = ManagerStatus::Unset;
  bool signedIn = false;  // start-up holds a token for the service
  std::optional<std::chrono::steady_clock::time_point> lastFetchSuccess;
  std::chrono::steady_clock::time_point now;
};

// Empty when ready; otherwise one line (no line feed) that says why not.
std::string NotReadyReason(const ReadinessFacts& facts);

}  // namespace ostrel
