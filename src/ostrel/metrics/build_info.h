#pragma once
// The labels of the build info metric.
#include <string>

namespace ostrel {

// The version from the project's own version number, e.g. "1.22".
std::string BuildVersion();
// The source revision the build was made from; "unknown" when the build had none (outside git).
std::string BuildRevision();

}  // namespace ostrel
