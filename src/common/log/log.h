#pragma once
// The agent's leveled log: one line per message, "date time [pid] [LEVEL] message" or a SetLineComposer
// line, to standard error or the writer given to SetOutput. Any thread may log; whole lines never interleave.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/arg.h"

namespace common::log {

enum class Level { Debug = 0, Info, Notice, Warn, Error };

// Shown-levels table: at start only ERROR is on. Written only by SetupLog before other threads run.
bool Enabled(Level level);

// Switches the default prefix off and every level from `level` upwards on. An unknown name is fatal.
void SetupLog(std::string_view level);

// Composes a whole line, without the line feed, from the level name ("DEBUG" ... "ERROR", or "FATAL"), the
// rendered message and the values it was rendered from (their keys name the line's fields).
using LineComposer = std::string (*)(std::string_view level, std::string_view message, const std::vector<Arg>& values);
// Replaces the text line by the composer's lines (null: text lines again), fatal lines included. Called at
// start-up before other threads run.
void SetLineComposer(LineComposer composer);

using Writer = std::function<void(std::string_view line)>;
// Replaces where lines go (start-up: the log file). The writer gets whole lines ending in a line feed.
void SetOutput(Writer writer);
// A writer that writes each line with one write(2) call on `fd` (not owned).
Writer FdWriter(int fd);

void printIfLevelOk(Level level, const std::vector<Arg>& values);
void printfIfLevelOk(Level level, std::string_view format, const std::vector<Arg>& values);
[[noreturn]] void fatalLine(const std::string& text);
// The fatal line of `values` rendered with `format` (the print rule without one): "[FATAL] " and the
// message, line-safe, or the composer's line.
[[noreturn]] void fatalMessage(std::optional<std::string_view> format, const std::vector<Arg>& values);
// Writes an already composed line through the logger (with the default prefix before SetupLog).
void writeLine(std::string text);

// The level test comes first, so a level that is off formats nothing.
#define OSTREL_LOG_LEVEL_FNS(Name, Lvl)                                                  \
  template <class... A>                                                                  \
  void Name(const A&... a) {                                                             \
    if (Enabled(Lvl)) printIfLevelOk(Lvl, std::vector<Arg>{Arg(a)...});                  \
  }                                                                                      \
  template <class... A>                                                                  \
  void Name##f(std::string_view format, const A&... a) {                                 \
    if (Enabled(Lvl)) printfIfLevelOk(Lvl, format, std::vector<Arg>{Arg(a)...});         \
  }
OSTREL_LOG_LEVEL_FNS(Debug, Level::Debug)
OSTREL_LOG_LEVEL_FNS(Info, Level::Info)
OSTREL_LOG_LEVEL_FNS(Notice, Level::Notice)
OSTREL_LOG_LEVEL_FNS(Warn, Level::Warn)
OSTREL_LOG_LEVEL_FNS(Error, Level::Error)
#undef OSTREL_LOG_LEVEL_FNS

// A formatted line at a level chosen at run time.
template <class... A>
void Logf(Level level, std::string_view format, const A&... a) {
  if (Enabled(level)) printfIfLevelOk(level, format, std::vector<Arg>{Arg(a)...});
}

// "[FATAL] " and the values with the print rule, no date or level, regardless of levels; exit status 1.
template <class... A>
[[noreturn]] void Fatal(const A&... a) {
  fatalMessage(std::nullopt, std::vector<Arg>{Arg(a)...});
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... a) {
  fatalMessage(format, std::vector<Arg>{Arg(a)...});
}

}  // namespace common::log
