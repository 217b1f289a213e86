#include "common/auth/line_reader.h"

#include <cerrno>

#include <unistd.h>

namespace common::auth {

std::optional<std::string> LineReader::ReadLine() {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);  // one byte at a time: never take input meant for the password reader
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.push_back(c);
  }
  if (!any) return std::nullopt;
  return line;
}

}  // namespace common::auth
