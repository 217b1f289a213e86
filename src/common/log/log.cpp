/*
 * Renders a message, puts a prefix in front or lets the composer build the line, and passes the
 * result to one shared writer. The level functions test the level, render through Sprint or
 * Sprintf and end in writeLine or writeComposed, which call the writer under outputMu. The level
 * table, prefix switch and composer are atomics read without that lock. Fatal messages skip the
 * level test, take the same two ways out and then end the process.
 */
#include "common/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <mutex>

namespace common::log {
namespace {

// Indexed by the numeric value of Level, so this table, the names in levelName and the order in
// SetupLog must all follow the enum.
std::array<std::atomic<bool>, 5> levels{false, false, false, false, true};
std::atomic<bool> defaultPrefix{true};
std::atomic<LineComposer> composer{nullptr};

std::mutex outputMu;
Writer& output() {  // guarded by outputMu
  // Built on the first call, so the writer exists whenever the first line is logged.
  static Writer w = FdWriter(STDERR_FILENO);
  return w;
}

std::string localTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

const char* levelName(Level level) {
  static constexpr const char* names[] = {"DEBUG", "INFO", "NOTICE", "WARN", "ERROR"};
  return names[static_cast<int>(level)];
}

std::string prefix(Level level) {
  std::string p = localTime("%Y-%m-%d %H:%M:%S");
  p.append(" [").append(std::to_string(getpid())).append("] [").append(levelName(level)).append("] ");
  return p;
}

// A composed line carries its own time stamp: the default prefix never goes in front of it.
void writeComposed(std::string line) {
  line += '\n';
  std::lock_guard lock(outputMu);
  output()(line);
}

}  // namespace

// Relaxed order is enough because each flag stands alone and announces no other data.
bool Enabled(Level level) { return levels[static_cast<int>(level)].load(std::memory_order_relaxed); }

void SetupLog(std::string_view level) {
  // Comes before the name check, so the fatal line for an unknown level already lacks the default
  // date.
  defaultPrefix = false;
  static constexpr std::string_view order[] = {"DEBUG", "INFO", "NOTICE", "WARN"};
  bool found = false;
  for (int n = 0; n < 4; ++n) {
    if (order[n] == level) found = true;
    // Once found is set it stays set: "NOTICE" switches on NOTICE and WARN. ERROR is on from the
    // start and needs no entry.
    if (found) levels[n] = true;
  }
  if (found || level == "ERROR") return;
  Fatal("Log level '" + std::string(level) + "' is invalid, select from: ",
        std::vector<std::string>{"DEBUG", "INFO", "NOTICE", "WARN"});
}

Writer FdWriter(int fd) {
  // A short write continues with the remaining bytes and an interrupted one is retried. On other
  // failures the rest of the line is dropped.
  return [fd](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

void SetLineComposer(LineComposer c) { composer = c; }

void SetOutput(Writer writer) {
  std::lock_guard lock(outputMu);
  output() = std::move(writer);
}

void writeLine(std::string text) {
  if (defaultPrefix) text.insert(0, localTime("%Y/%m/%d %H:%M:%S").append(" "));
  if (text.empty() || text.back() != '\n') text += '\n';
  std::lock_guard lock(outputMu);
  output()(text);
}

void printIfLevelOk(Level level, const std::vector<Arg>& values) {
  if (!Enabled(level)) return;
  // The pointer is loaded once, so the null test and the call see the same composer.
  if (LineComposer c = composer.load()) return writeComposed(c(levelName(level), Sprint(values), values));
  // LineSafe turns a line feed inside a value into a visible escape, so a value cannot split the
  // line.
  writeLine(prefix(level).append(Sprint(values, ValueText::LineSafe)));
}

void printfIfLevelOk(Level level, std::string_view format, const std::vector<Arg>& values) {
  if (!Enabled(level)) return;
  if (LineComposer c = composer.load()) return writeComposed(c(levelName(level), Sprintf(format, values), values));
  writeLine(prefix(level).append(Sprintf(format, values, ValueText::LineSafe)));
}

void fatalMessage(std::optional<std::string_view> format, const std::vector<Arg>& values) {
  auto render = [&](ValueText text) { return format ? Sprintf(*format, values, text) : Sprint(values, text); };
  if (LineComposer c = composer.load()) {
    writeComposed(c("FATAL", render(ValueText::AsIs), values));
    ::_exit(1);
  }
  fatalLine("[FATAL] " + render(ValueText::LineSafe));
}

void fatalLine(const std::string& text) {
  writeLine(text);
  // A fatal line ends the process at once: other threads may hold locks or be mid-write, so no destructors
  // and no clean-up run.
  ::_exit(1);
}

}  // namespace common::log
