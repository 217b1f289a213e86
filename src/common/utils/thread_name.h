#pragma once
// Names the calling thread so that thread dumps and tools (top -H, gdb) say what each thread is.
#include <pthread.h>

#include <string>
#include <string_view>

namespace common::utils {

// The kernel keeps at most 15 bytes of a thread name; longer names are cut.
inline void NameThisThread(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace common::utils
