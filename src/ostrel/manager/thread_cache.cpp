#include "ostrel/manager/thread_cache.h"

#include <thread>

#include "common/utils/thread_name.h"

namespace ostrel {

ThreadCache::ThreadCache(std::chrono::milliseconds idleLimit) : idleLimit(idleLimit) {}

ThreadCache::~ThreadCache() {
  std::unique_lock lock(mu);
  closing = true;
  work.notify_all();
  gone.wait(lock, [this] { return live == 0; });
}

int ThreadCache::Threads() const {
  std::lock_guard lock(mu);
  return live;
}

bool ThreadCache::Run(std::function<void()> task, int maxThreads) {
  {
    std::lock_guard lock(mu);
    // Only idle threads that have not been promised a task already can take this one; with every
    // thread busy at the bound, the task waits for the first one that finishes.
    const bool idleFree = idle > static_cast<int>(handed.size());
    if (idleFree || live >= maxThreads) {
      handed.push_back(std::move(task));
      if (idleFree) work.notify_one();
      return !idleFree;
    }
    ++live;
  }
  try {
    std::thread([this, t = std::move(task)]() mutable { serve(std::move(t)); }).detach();
  } catch (...) {
    std::lock_guard lock(mu);
    --live;
    gone.notify_all();
    throw;
  }
  return false;
}

void ThreadCache::serve(std::function<void()> task) {
  std::unique_lock lock(mu, std::defer_lock);
  for (;;) {
    task();
    task = nullptr;  // whatever the task holds is released before the thread idles
    common::utils::NameThisThread("worker-idle");
    lock.lock();
    ++idle;
    work.wait_for(lock, idleLimit, [this] { return !handed.empty() || closing; });
    --idle;
    if (handed.empty()) break;  // idle too long, or closing
    task = std::move(handed.front());
    handed.pop_front();
    lock.unlock();
  }
  // Still under the lock: once the destructor sees live == 0, nothing here touches the cache again.
  --live;
  gone.notify_all();
}

}  // namespace ostrel
