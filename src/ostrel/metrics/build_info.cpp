/*
 * Returns the texts of two build-time macros, with "unknown" for an empty revision.
 */
#include "ostrel/metrics/build_info.h"

#include "build_revision.h"

namespace ostrel {

std::string BuildVersion() { return OSTREL_VERSION_TEXT; }

std::string BuildRevision() {
  const std::string rev = OSTREL_BUILD_REVISION;
  return rev.empty() ? "unknown" : rev;
}

}  // namespace ostrel
