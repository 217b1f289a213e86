#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace common::utils {

// An unbuffered channel: Send returns only once a receiver has taken the value.
template <class T>
class Handoff {
 public:
  void Send(T v) {
    std::unique_lock lock(mu);
    if (receiver) {
      auto take = receiver;
      lock.unlock();
      take(std::move(v));
      return;
    }
    free.wait(lock, [&] { return !slot; });
    slot = std::move(v);
    const uint64_t mine = ++sent;
    filled.notify_all();
    taken.wait(lock, [&] { return received >= mine; });
  }
  T Receive() {
    std::unique_lock lock(mu);
    filled.wait(lock, [&] { return slot.has_value(); });
    return takeLocked();
  }
  // Makes `take` the receiver of every later value: Send runs it on the sender's thread and returns once
  // it has. For a receiver that only reacts to the value, this spares a thread parked in Receive.
  void ReceiveWith(std::function<void(T)> take) {
    std::lock_guard lock(mu);
    receiver = std::move(take);
  }
  // Waits at most `d`; nothing when no sender came.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu);
    if (!filled.wait_for(lock, d, [&] { return slot.has_value(); })) return std::nullopt;
    return takeLocked();
  }

 private:
  T takeLocked() {
    T v = std::move(*slot);
    slot.reset();
    ++received;
    taken.notify_all();
    free.notify_one();
    return v;
  }
  std::mutex mu;
  std::condition_variable filled, taken, free;
  std::optional<T> slot;  // guarded by mu
  std::function<void(T)> receiver;  // guarded by mu
  uint64_t sent = 0, received = 0;  // guarded by mu
};

}  // namespace common::utils
