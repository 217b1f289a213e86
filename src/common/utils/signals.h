#pragma once
// Shutdown signals delivered to several subscribers: one thread waits for SIGINT, SIGTERM and SIGQUIT
// and hands each subscriber its own copy; a subscriber's channel has room for one signal, and a full
// channel drops the new one.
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

// "interrupt", "terminated", "quit".
std::string SignalDescription(int sig);

}  // namespace common::utils
