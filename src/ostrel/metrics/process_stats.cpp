#include "ostrel/metrics/process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "common/utils/read_file.h"

namespace ostrel {

namespace {

std::optional<double> number(const std::vector<std::string>& fields, size_t field) {
  // `field` counts from 1 as in proc(5); fields[0] is field 3, the first after the command name.
  if (field < 3 || field - 3 >= fields.size()) return std::nullopt;
  const std::string& text = fields[field - 3];
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> BootTimeFromProcStat(const std::string& procStatText) {
  std::istringstream in(procStatText);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) != 0) continue;
    char* end = nullptr;
    const double v = std::strtod(line.c_str() + 6, &end);
    if (end != line.c_str() + 6) return v;
  }
  return std::nullopt;
}

namespace {

// The boot time from the clocks: the wall clock less the time since boot. The service unit's sandbox
// shows the agent only its own part of /proc, without /proc/stat.
std::optional<double> bootTimeFromClocks() {
  timespec real{}, boot{};
  if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  return static_cast<double>(real.tv_sec - boot.tv_sec) + static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
}

}  // namespace

ProcessStats ParseProcStat(const std::string& statText, std::optional<double> bootTimeSeconds, double ticksPerSecond,
                           double pageSize) {
  ProcessStats s;
  // The command name is in parentheses and may itself hold spaces and parentheses: the fields start
  // after the last closing one.
  const size_t close = statText.rfind(')');
  if (close == std::string::npos || ticksPerSecond <= 0) return s;
  std::vector<std::string> fields;
  std::istringstream in(statText.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  const auto utime = number(fields, 14), stime = number(fields, 15);
  if (utime && stime) s.cpuSeconds = (*utime + *stime) / ticksPerSecond;
  if (auto v = number(fields, 23)) s.virtualBytes = *v;
  if (auto v = number(fields, 24); v && pageSize > 0) s.residentBytes = *v * pageSize;
  const auto started = number(fields, 22);
  if (started && bootTimeSeconds) s.startTimeSeconds = *bootTimeSeconds + *started / ticksPerSecond;
  return s;
}

ProcessStats ReadProcessStats() {
  auto stat = common::utils::ReadWholeFile("/proc/self/stat");
  auto procStat = common::utils::ReadWholeFile("/proc/stat");
  ProcessStats s;
  if (!stat.err) {
    auto boot = procStat.err ? std::nullopt : BootTimeFromProcStat(procStat.value);
    if (!boot) boot = bootTimeFromClocks();
    s = ParseProcStat(stat.value, boot, static_cast<double>(sysconf(_SC_CLK_TCK)),
                      static_cast<double>(sysconf(_SC_PAGESIZE)));
  }
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec), end;
  if (!ec) {
    double count = 0;
    for (int guard = 0; it != end && guard < 1 << 20; it.increment(ec), ++guard) {
      if (ec) break;
      ++count;
    }
    if (!ec) s.openFds = count;
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) s.maxFds = static_cast<double>(lim.rlim_cur);
  return s;
}

}  // namespace ostrel
