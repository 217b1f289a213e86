#pragma once
// The standard process metrics every Prometheus exporter offers, read from /proc at scrape time.
#include <optional>
#include <string>

namespace ostrel {

struct ProcessStats {
  std::optional<double> cpuSeconds;         // user + system
  std::optional<double> residentBytes;
  std::optional<double> virtualBytes;
  std::optional<double> openFds;
  std::optional<double> maxFds;
  std::optional<double> startTimeSeconds;  // Unix seconds
};

// Each figure /proc or the limits could not give is left out (and so left out of the exposition).
ProcessStats ReadProcessStats();

// The fields of a /proc/<pid>/stat line (its `statText`) and the boot time from /proc/stat
// (`procStatText`), for the figures they hold; `ticksPerSecond` and `pageSize` as sysconf gives them.
ProcessStats ParseProcStat(const std::string& statText, const std::string& procStatText, double ticksPerSecond,
                           double pageSize);

}  // namespace ostrel
