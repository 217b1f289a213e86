#include "common/utils/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

namespace common::utils {
namespace {

std::mutex mu;
std::vector<std::weak_ptr<SignalChannel>> subscribers;  // guarded by mu
bool started = false;                                    // guarded by mu
bool handedOver = false;                                 // guarded by mu
std::vector<std::function<void()>> startupCleanups;      // guarded by mu

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

// A signal during start-up: clean up, then end the process by the signal itself, so the parent sees
// the signal as the cause (a shell reports 128 + its number).
[[noreturn]] void endByStartupSignal(int sig, const std::vector<std::function<void()>>& cleanups) {
  for (const auto& cleanup : cleanups) cleanup();
  // No core file for SIGQUIT: the memory of a starting agent may hold the typed password or the token.
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);  // only if the signal did not end the process
}

// One thread takes every shutdown signal synchronously and gives each subscriber its own copy.
void waitLoop() {
  pthread_setname_np(pthread_self(), "signals");
  sigset_t set = shutdownSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::vector<std::function<void()>> cleanups;
    {
      std::lock_guard lock(mu);
      if (handedOver) {
        for (auto& weak : subscribers)
          if (auto ch = weak.lock()) ch->TryPush(sig);  // room for one: a full channel drops the signal
        continue;
      }
      cleanups = startupCleanups;
    }
    endByStartupSignal(sig, cleanups);
  }
}

}  // namespace

void InitSignals() {
  sigset_t set = shutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::lock_guard lock(mu);
  if (started) return;
  started = true;
  std::thread(waitLoop).detach();
}

std::shared_ptr<SignalChannel> NotifyShutdownSignals() {
  auto ch = std::make_shared<SignalChannel>(1);
  std::lock_guard lock(mu);
  subscribers.push_back(ch);
  return ch;
}

void AtStartupSignal(std::function<void()> cleanup) {
  std::lock_guard lock(mu);
  startupCleanups.push_back(std::move(cleanup));
}

void HandOverShutdownSignals() {
  std::lock_guard lock(mu);
  handedOver = true;
}

std::string SignalDescription(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace common::utils
