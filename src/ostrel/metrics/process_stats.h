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

// The figures a /proc/<pid>/stat line (`statText`) holds; the start time needs the boot time (Unix
// seconds). `ticksPerSecond` and `pageSize` as sysconf gives them.
ProcessStats ParseProcStat(const std::string& statText, std::optional<double> bootTimeSeconds, double ticksPerSecond,
                           double pageSize);

// The boot time from the "btime" line of /proc/stat's text, when it has one.
std::optional<double> BootTimeFromProcStat(const std::string& procStatText);

}  // namespace ostrel
