#include "password/raw_terminal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <unistd.h>

namespace password {
namespace {

// What a signal handler needs to put the terminal back; written only outside raw mode.
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
volatile sig_atomic_t rawFd = -1;
termios originalMode{};
struct sigaction previousActions[std::size(kSignals)];

void restoreAndResignal(int sig) {
  int saved = errno;
  if (rawFd >= 0) tcsetattr(rawFd, TCSANOW, &originalMode);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] == sig) sigaction(sig, &previousActions[i], nullptr);
  }
  // Delivered with the previous action once this handler returns.
  raise(sig);
  errno = saved;
}

void installHandlers() {
  struct sigaction sa {};
  sa.sa_handler = restoreAndResignal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &previousActions[i]);
}

void removeHandlers() {
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previousActions[i], nullptr);
}

}  // namespace

common::utils::Error RawTerminal::Enter() {
  if (entered) return {};
  if (tcgetattr(fd, &previous) != 0) return common::utils::OtherError(std::strerror(errno));
  termios raw = previous;
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~OPOST;
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  outermost = rawFd < 0;
  if (outermost) {
    originalMode = previous;
    installHandlers();
    rawFd = fd;
  }
  // TCSANOW: input typed ahead (the rest of the password) must stay queued.
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    auto err = common::utils::OtherError(std::strerror(errno));
    if (outermost) {
      rawFd = -1;
      removeHandlers();
    }
    return err;
  }
  entered = true;
  return {};
}

void RawTerminal::Leave() {
  if (!entered) return;
  tcsetattr(fd, TCSANOW, &previous);
  if (outermost) {
    rawFd = -1;
    removeHandlers();
  }
  entered = false;
}

}  // namespace password
