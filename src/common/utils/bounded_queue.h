/*
 * Passes values between threads in first-in, first-out order through a deque under one mutex.
 * Producers wait on notFull and consumers on notEmpty, and each insertion or removal wakes one
 * waiter of the other side. There is no close operation, so a blocked Push or Pop ends only when
 * the other side acts.
 */
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace common::utils {

// A channel with room for `capacity` values: Push blocks while full, TryPush drops when full,
// Pop/PopFor wait for a value.
template <class T>
class BoundedQueue {
 public:
  // With capacity 0, Push would block forever and TryPush would refuse every value.
  explicit BoundedQueue(size_t capacity) : capacity(capacity) {}

  void Push(T v) {
    std::unique_lock lock(mu);
    notFull.wait(lock, [&] { return items.size() < capacity; });
    items.push_back(std::move(v));
    notEmpty.notify_one();
  }
  bool TryPush(T v) {
    std::lock_guard lock(mu);
    if (items.size() >= capacity) return false;
    items.push_back(std::move(v));
    notEmpty.notify_one();
    return true;
  }
  T Pop() {
    std::unique_lock lock(mu);
    notEmpty.wait(lock, [&] { return !items.empty(); });
    return take();
  }
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> wait) {
    std::unique_lock lock(mu);
    // The condition is tested once more at the time-out, so a value that arrived by then is still
    // returned.
    if (!notEmpty.wait_for(lock, wait, [&] { return !items.empty(); })) return std::nullopt;
    return take();
  }
  std::optional<T> TryPop() {
    std::lock_guard lock(mu);
    if (items.empty()) return std::nullopt;
    return take();
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return items.size();
  }

 private:
  // Callers make sure `items` is not empty, since front() on an empty deque is undefined.
  T take() {  // mu held
    T v = std::move(items.front());
    items.pop_front();
    notFull.notify_one();
    return v;
  }
  const size_t capacity;
  std::mutex mu;
  std::condition_variable notEmpty, notFull;
  std::deque<T> items;  // guarded by mu
};

}  // namespace common::utils
