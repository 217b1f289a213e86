#pragma once
#include <condition_variable>
#include <mutex>

namespace common::utils {

// Counts running threads; Wait returns once the count is back to zero. Not std::latch: its count is
// fixed at construction, while a wait group grows with every thread started.
class WaitGroup {
 public:
  void Add(int n) {
    std::lock_guard lock(mu);
    count += n;
    if (count == 0) zero.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu);
    zero.wait(lock, [&] { return count <= 0; });
  }
  int Count() {
    std::lock_guard lock(mu);
    return count;
  }

 private:
  std::mutex mu;
  std::condition_variable zero;
  int count = 0;  // guarded by mu
};

// Lowers a wait group on every way out of a scope, faults included.
struct DoneOnExit {
  WaitGroup& wg;
  ~DoneOnExit() { wg.Done(); }
};

}  // namespace common::utils
