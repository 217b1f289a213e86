#pragma once
// The thread that runs the manager's loop, so that the status server's thread dump can mark it.
#include <sys/types.h>

#include <atomic>

namespace ostrel {

// The thread that runs the manager's loop (start-up's main thread, which keeps the process name).
inline std::atomic<pid_t> managerLoopThread{0};

}  // namespace ostrel
