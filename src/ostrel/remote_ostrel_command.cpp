/*
 * Prints the built-in version and revision, then ends the process with status 0, ignoring its
 * arguments.
 */
#include "ostrel/remote_ostrel_command.h"

#include <cstdio>
#include <cstdlib>

#include "build_revision.h"

namespace ostrel {

void RemoteOstrelCommand::Run(const std::vector<std::string>&) {
  std::printf("Version is %s\nVersion hash is %s\n", OSTREL_VERSION_TEXT, OSTREL_BUILD_REVISION);
  std::exit(0);
}

}  // namespace ostrel
