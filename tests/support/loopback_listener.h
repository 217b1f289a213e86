#pragma once
// TCP sockets on 127.0.0.1 (or another loopback address) for the peers tests start themselves: a listener at a port the kernel picks,
// and a plain client connection to it.
#include <string>

#include "common/utils/unique_fd.h"

namespace testsupport {

class LoopbackListener {
 public:
  // Binds and listens; `backlog` 0 lets the kernel queue only a connection or two (a full backlog).
  explicit LoopbackListener(int backlog = 64);
  // The same on another loopback address ("127.0.0.2", "::1") and, unless 0, a given port.
  LoopbackListener(const std::string& address, int port, int backlog = 64);
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port; }
  int Fd() const { return fd.Get(); }
  // The next connection (blocking); an empty descriptor once the listener is shut down.
  common::utils::UniqueFd Accept() const;
  // Wakes every Accept waiting now or later with an empty descriptor; the port stays taken until
  // the listener is destroyed.
  void Shutdown() const;

 private:
  common::utils::UniqueFd fd;
  int port = 0;
};

// A connection to 127.0.0.1:`port`; `nonBlocking` returns at once, before the handshake is done.
common::utils::UniqueFd ConnectLoopback(int port, bool nonBlocking = false);

// Reads what the peer sends until it closes, `limit` bytes arrived, or a read fails.
std::string ReadUpTo(int fd, size_t limit);

}  // namespace testsupport
