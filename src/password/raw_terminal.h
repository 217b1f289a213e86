#pragma once
// Scoped raw mode of a terminal. Main thread only.
#include <termios.h>

#include "common/utils/error.h"

namespace password {

// Switches the terminal on `fd` to raw mode (no echo, no line editing, no keyboard signals, 8-bit input)
// and puts back the previous mode on Leave or destruction. Queued input is kept (no flush). While the
// outermost RawTerminal is active, SIGTERM, SIGHUP, SIGINT and SIGQUIT restore the terminal first and then
// take their previous action, so a signal never leaves the user's terminal raw; a shutdown signal that
// ends the agent during start-up from its signal thread restores it too. Nesting is allowed.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd(fd) {}
  ~RawTerminal() { Leave(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Error: the system's text in lower case, e.g. "inappropriate ioctl for device" when fd is no terminal.
  common::utils::Error Enter();
  void Leave();

 private:
  int fd;
  bool entered = false;
  bool outermost = false;
  termios previous{};
};

}  // namespace password
