#pragma once
// Answers typed on the console during first-run set-up (e-mail, team number, save question).
#include <optional>
#include <string>

namespace common::auth {

// Reads lines from a file descriptor one byte at a time. It never reads past the line end, so the
// hidden password that follows an answer is still waiting on the terminal for the password reader
// (which reads the same descriptor in raw mode). Used by the main thread only.
class LineReader {
 public:
  explicit LineReader(int fd = 0) : fd(fd) {}
  // The next line without its line end ("\n" or "\r\n"); the text before the end of input when the
  // last line has no line end; nullopt at the end of input or on a read error with nothing read.
  std::optional<std::string> ReadLine();
  // The descriptor the answers come from; the password is read from it too.
  int Fd() const { return fd; }

 private:
  int fd;
};

}  // namespace common::auth
