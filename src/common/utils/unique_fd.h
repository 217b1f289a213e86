#pragma once
// An owning file descriptor: closed exactly once, when its owner lets go of it.
#include <unistd.h>

#include <utility>

namespace common::utils {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd, -1); }
  // Closes the descriptor held (if any) and takes `next`.
  void Reset(int next = -1) {
    if (fd >= 0) ::close(fd);
    fd = next;
  }
  // Closes now and reports the close's own result (0, or -1 with errno set): a write error that only the
  // close reveals must not go unseen.
  int Close() { return ::close(std::exchange(fd, -1)); }

 private:
  int fd = -1;
};

}  // namespace common::utils
