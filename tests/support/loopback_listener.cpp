/*
 * Wraps the socket calls tests need to play a TCP peer. Both constructors go through socket, bind,
 * listen and getsockname, and keep the port the kernel reports. Failing to listen throws, while a
 * failed accept or connect gives back an empty descriptor for the caller to check.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

using common::utils::UniqueFd;

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // The order matters: binding to port 0 makes the kernel choose, and getsockname then overwrites
  // `a` with the chosen port.
  if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.Get(), backlog) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port = ntohs(a.sin_port);
}

LoopbackListener::LoopbackListener(const std::string& address, int port, int backlog) {
  sockaddr_storage a{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
  // inet_pton takes numeric addresses and resolves no names, so "localhost" matches neither family
  // and throws.
  if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  } else if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    throw std::runtime_error("not an address: " + address);
  }
  fd = UniqueFd(::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.Get(), backlog) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on " + address);
  this->port = ntohs(a.ss_family == AF_INET ? a4->sin_port : a6->sin6_port);
}

UniqueFd LoopbackListener::Accept() const {
  for (;;) {
    UniqueFd c(::accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c || errno != EINTR) return c;
  }
}

// Shutdown instead of close, because closing would not reliably wake a thread blocked in accept4
// and would free the descriptor number for reuse.
void LoopbackListener::Shutdown() const { ::shutdown(fd.Get(), SHUT_RDWR); }

UniqueFd ConnectLoopback(int port, bool nonBlocking) {
  UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  sockaddr_in a = loopback(port);
  // EINPROGRESS is the normal answer of a non-blocking connect, so the descriptor is kept although
  // the handshake may still fail later.
  if (c && ::connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !(nonBlocking && errno == EINPROGRESS))
    c.Reset();
  return c;
}

std::string ReadUpTo(int fd, size_t limit) {
  std::string got;
  char buf[4096];
  while (got.size() < limit) {
    // The request shrinks near the end so `limit` is not passed: with 5000, after 4096 bytes at
    // most 904 more are asked for.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace testsupport
