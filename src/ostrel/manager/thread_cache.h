#pragma once
// Threads for workers, kept for reuse: a finished worker's thread waits a while for the next work item
// instead of exiting. Starting a thread costs far more than running a small step (a fresh stack, page
// tables, a malloc arena), and a batch of hundreds of items would otherwise pay that for every item.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>

namespace ostrel {

class ThreadCache {
 public:
  explicit ThreadCache(std::chrono::milliseconds idleLimit = std::chrono::seconds(60));
  // Wakes the idle threads and waits until every thread has left, busy ones after their task.
  ~ThreadCache();
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Runs `task` on an idle thread, or on a new one when none is idle and fewer than `maxThreads` are
  // alive; otherwise queues it for the first thread that becomes free and returns true. Throws
  // std::system_error when a new thread is needed and cannot be started; `task` has then not run.
  bool Run(std::function<void()> task, int maxThreads = std::numeric_limits<int>::max());

  // Threads alive, busy or idle.
  int Threads() const;

 private:
  void serve(std::function<void()> task);

  const std::chrono::milliseconds idleLimit;
  mutable std::mutex mu;
  std::condition_variable work;  // a task was handed over, or closing
  std::condition_variable gone;  // a thread left
  // Tasks given to idle threads, or queued while every thread is busy; not yet picked up.
  std::deque<std::function<void()>> handed;
  int idle = 0;
  int live = 0;
  bool closing = false;
};

}  // namespace ostrel
