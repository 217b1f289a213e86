#pragma once
// An owned file descriptor: closed exactly once, on every way out, and never copied.
#include <unistd.h>

#include <utility>

namespace common::utils {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd, -1); }
  // Closes the owned descriptor (if any) and takes `next`.
  void reset(int next = -1) {
    if (fd >= 0) ::close(fd);
    fd = next;
  }
  // Closes now and returns close's result, for writers that must know their data reached the file.
  int Close() { return fd >= 0 ? ::close(std::exchange(fd, -1)) : 0; }

 private:
  int fd = -1;
};

}  // namespace common::utils
