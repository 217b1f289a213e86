#pragma once
// The host's identity reported with every work fetch: outbound address and install directory.
#include <string>

#include "common/utils/error.h"

namespace ostrel {

// Local address of a UDP socket "connected" to 8.8.8.8:80 (nothing is sent), as text. Fatal log on failure.
std::string GetOutboundIP();
// The same for any peer address (numeric host and port); an error instead of ending the process.
common::utils::Result<std::string> outboundIP(const std::string& host, int port);

// Directory of the executable as it was started (argv[0], made absolute against the start directory,
// links not resolved; found on PATH when started by a bare name, else the kernel's record of the
// executable), cleaned. Ends start-up through the fatal log when it cannot be found out.
std::string GetPath();
// The directory for a given argv[0], start directory and PATH value; an error when none is found.
common::utils::Result<std::string> installDir(const std::string& argv0, const std::string& startDir,
                                              const std::string& pathEnv);

}  // namespace ostrel
