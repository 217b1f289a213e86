#pragma once
// The fuzz targets that build requests run the real code with nothing leaving the process: log lines are
// dropped, host names are answered by OfflineLookup (each worker's resolver), and stored files are looked
// up through the service's API client, which a fuzz process never configures, so every lookup fails at
// once and the entry takes the path of a file the service does not know.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/hosts/hosts.h"
#include "common/log/log.h"
#include "common/utils/error.h"

namespace fuzzing {

// The workers' resolver: odd-length names do not resolve; the others give one public and one private
// address.
inline common::utils::Result<std::vector<common::hosts::IPAddr>> OfflineLookup(const std::string& host) {
  if (host.size() % 2) return {{}, common::utils::MakeError(common::utils::ErrorKind::Dns, "no such host")};
  return {{{93, 184, 216, 34}, {10, 0, 0, 1}}, {}};
}

// Drops log lines on the first call; returns the file-cache directory the workers use (a fresh, empty
// temporary directory, so the cache's pruning never touches anything else).
inline const std::string& GoOffline() {
  static const std::string cacheDir = [] {
    common::log::SetOutput([](std::string_view) {});
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-fuzz-cache-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    return pattern;
  }();
  // The directory stays empty (no lookup ever succeeds) and goes at exit; rmdir leaves a non-empty one.
  static const bool removedAtExit = std::atexit([] { ::rmdir(GoOffline().c_str()); }) == 0;
  (void)removedAtExit;
  return cacheDir;
}

}  // namespace fuzzing
