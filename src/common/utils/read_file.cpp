/*
 * Reads a file descriptor to its end into one string and returns it with an empty error, or an
 * empty string with the failure.
 */
#include "common/utils/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/utils/utils.h"

namespace common::utils {

Result<std::string> ReadWholeFile(const std::string& path) {
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return {"", OtherError(PathErrorText("open", path, errno))};
  std::string text;
  struct stat st {};
  // Reserved up front so that growing never leaves a copy of a key behind in freed memory.
  if (::fstat(file.fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[4096];
  Error err;
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    // A signal that interrupts the read before data arrives loses nothing, so the same read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = OtherError(PathErrorText("read", path, errno));
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // Both ways out of the loop pass here; a plain memset on a dying buffer could be optimised away.
  explicit_bzero(buf, sizeof buf);
  if (err) {
    explicit_bzero(text.data(), text.size());
    return {"", err};
  }
  return {std::move(text), {}};
}

}  // namespace common::utils
