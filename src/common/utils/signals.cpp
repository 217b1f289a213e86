#include "common/utils/signals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <vector>

namespace common::utils {
namespace {

std::mutex mu;
std::vector<std::weak_ptr<SignalChannel>> subscribers;  // guarded by mu
bool started = false;                                    // guarded by mu

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

// One thread takes every shutdown signal synchronously and gives each subscriber its own copy.
void waitLoop() {
  pthread_setname_np(pthread_self(), "signals");
  sigset_t set = shutdownSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::lock_guard lock(mu);
    for (auto& weak : subscribers)
      if (auto ch = weak.lock()) ch->TryPush(sig);  // room for one: a full channel drops the signal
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

std::string SignalDescription(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace common::utils
