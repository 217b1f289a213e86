#pragma once
// Names the calling thread so that thread dumps and tools (top -H, gdb) say what each thread is.
#include <pthread.h>

#include <string>
#include <string_view>

namespace ostrel {

// The kernel keeps at most 15 bytes of a thread name; longer names are cut.
inline void NameThisThread(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace ostrel

#include <atomic>
#include <sys/types.h>

namespace ostrel {

// The thread that runs the manager's loop (start-up's main thread, which keeps the process name).
inline std::atomic<pid_t> managerLoopThread{0};

}  // namespace ostrel
