#pragma once
// The step context: cancellation shared by everything one test step starts (the exchange, diagnostics
// tools), plus the step's timing trace values, guarded by the step's mutex.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace common::utils {

struct GotConnInfoValues {
  std::chrono::system_clock::time_point Timestamp;
  std::string RemoteAddrStr;  // "192.0.2.7:443"
};

// Named trace values; a write replaces, Clear removes. Safe from any thread.
class Trace {
 public:
  using Value = std::variant<std::chrono::system_clock::time_point, GotConnInfoValues, std::string>;
  void Set(const std::string& name, Value v) {
    std::lock_guard lock(mu);
    values[name] = std::move(v);
  }
  void SetNow(const std::string& name) { Set(name, std::chrono::system_clock::now()); }
  void Clear(const std::string& name) {
    std::lock_guard lock(mu);
    values.erase(name);
  }
  bool Has(const std::string& name) {
    std::lock_guard lock(mu);
    return values.count(name) > 0;
  }
  std::optional<Value> Get(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::chrono::system_clock::time_point> Time(const std::string& name) {
    auto v = Get(name);
    if (!v) return std::nullopt;
    if (auto* t = std::get_if<std::chrono::system_clock::time_point>(&*v)) return *t;
    return std::nullopt;
  }
  std::map<std::string, Value> Snapshot() {
    std::lock_guard lock(mu);
    return values;
  }

 private:
  std::mutex mu;
  std::map<std::string, Value> values;  // guarded by mu
};

class Context {
 public:
  Context() : trace(std::make_shared<Trace>()) {}
  void Cancel() {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
    for (const auto& [id, wake] : wakers) wake();
  }
  // Has `wake` called (on the cancelling thread, under this context's lock, so it must not block) when
  // the step is cancelled, or at once when it already is: a wait that sleeps on something else than
  // this context, such as sockets, then still ends promptly. The id is for RemoveWaker.
  uint64_t AddWaker(std::function<void()> wake) {
    std::lock_guard lock(mu);
    if (cancelled) wake();
    wakers.emplace(++lastWakerId, std::move(wake));
    return lastWakerId;
  }
  // After this returns, the waker is never called again.
  void RemoveWaker(uint64_t id) {
    std::lock_guard lock(mu);
    wakers.erase(id);
  }
  bool Cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
  // Waits up to `d`; true when cancelled.
  template <class Rep, class Period>
  bool WaitCancelled(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return cancelled; });
  }
  const std::shared_ptr<Trace>& Values() const { return trace; }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // guarded by mu
  std::map<uint64_t, std::function<void()>> wakers;  // guarded by mu
  uint64_t lastWakerId = 0;                            // guarded by mu
  std::shared_ptr<Trace> trace;
};

}  // namespace common::utils
