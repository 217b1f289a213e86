#pragma once
// Collects the agent's log lines, from any thread, for the lifetime of the object; then the writer goes
// back to standard error.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"

namespace testsupport {

class LogCapture {
 public:
  // Sets the level first (all levels by default); nullptr keeps the level as it is.
  explicit LogCapture(const char* level = "DEBUG") {
    if (level) common::log::SetupLog(level);
    common::log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { common::log::SetOutput(common::log::FdWriter(2)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, joined.
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
  bool Has(std::string_view piece) { return All().find(piece) != std::string::npos; }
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
