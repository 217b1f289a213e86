#pragma once
// Shutdown signals delivered to several subscribers: one thread waits for SIGINT, SIGTERM and SIGQUIT
// and hands each subscriber its own copy; a subscriber's channel has room for one signal, and a full
// channel drops the new one.
//
// Until start-up hands the signals over (HandOverShutdownSignals), nobody performs an orderly stop, so a
// shutdown signal ends the process at once: the start-up clean-ups run (terminal mode, PID file), then the
// process ends by that same signal, and a shell or service manager sees the usual status (128 + number).
#include <functional>
#include <memory>
#include <string>

#include "common/utils/bounded_queue.h"

namespace common::utils {

using SignalChannel = BoundedQueue<int>;

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread (call in main before any thread starts, so
// every thread inherits the mask) and starts the waiting thread on first use.
void InitSignals();

// A new channel with room for one signal, subscribed to SIGINT, SIGTERM and SIGQUIT.
std::shared_ptr<SignalChannel> NotifyShutdownSignals();

// Adds a clean-up that runs on the signal thread when a shutdown signal ends the process during start-up.
// Clean-ups run in the order added, must be safe to run at any time and stay registered for good.
void AtStartupSignal(std::function<void()> cleanup);

// Ends start-up for the signals: from now on they only go to the subscribed channels. Main thread, once.
void HandOverShutdownSignals();

// "interrupt", "terminated", "quit".
std::string SignalDescription(int sig);

}  // namespace common::utils
