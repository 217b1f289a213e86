#include "password/raw_terminal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

#include "common/utils/signals.h"
#include "common/utils/utils.h"

namespace password {
namespace {

// What a signal handler or the signal thread needs to put the terminal back; originalMode is written
// only outside raw mode, before rawFd publishes it.
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
std::atomic<int> rawFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
termios originalMode{};
struct sigaction previousActions[std::size(kSignals)];

void restoreTerminal() {
  int fd = rawFd.load();
  if (fd >= 0) tcsetattr(fd, TCSANOW, &originalMode);
}

void restoreAndResignal(int sig) {
  int saved = errno;
  restoreTerminal();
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
  // Shutdown signals that the agent takes on its signal thread during start-up end the process from
  // there; the terminal must not stay raw then either.
  static std::once_flag registered;
  std::call_once(registered, [] { common::utils::AtStartupSignal(restoreTerminal); });
  if (tcgetattr(fd, &previous) != 0) return common::utils::OtherError(common::utils::ErrnoText(errno));
  termios raw = previous;
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~OPOST;
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  outermost = rawFd.load() < 0;
  if (outermost) {
    originalMode = previous;
    installHandlers();
    rawFd.store(fd);
  }
  // TCSANOW: input typed ahead (the rest of the password) must stay queued.
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    auto err = common::utils::OtherError(common::utils::ErrnoText(errno));
    if (outermost) {
      rawFd.store(-1);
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
    rawFd.store(-1);
    removeHandlers();
  }
  entered = false;
}

}  // namespace password
