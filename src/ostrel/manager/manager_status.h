#pragma once
// Where the manager is in its life: read by the status page, the readiness probe and the orderly stop.
#include <string>

namespace ostrel {

enum class ManagerStatus { Unset, Running, Stopping, Stopped };

// "running", "stopping", "stopped"; "" while unset.
std::string StatusName(ManagerStatus s);

}  // namespace ostrel
