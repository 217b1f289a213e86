#pragma once
// Collects the agent's log lines for the lifetime of the object (all levels on).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    common::log::SetupLog("DEBUG");
    common::log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { common::log::SetOutput(common::log::FdWriter(2)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines holding every one of the given pieces.
  std::vector<std::string> Matching(std::string_view a, std::string_view b = {}) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(std::string_view a, std::string_view b = {}) { return Matching(a, b).size(); }

 private:
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
};

}  // namespace testsupport
