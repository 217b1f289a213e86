#pragma once
// Counts events of one kind and says when they may be reported: at most once per interval, with the
// number of events since the last report. A fault that repeats on every poll (a proxy's error page in
// place of every reply) then shows in the log once a minute with its count, not once per poll.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace common::utils {

class ThrottledCount {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ThrottledCount(Clock::duration interval) : interval(interval) {}

  // Counts one event at `now`; the number of events since the last report (this one included) when
  // this one is to be reported, none while the interval since the last report runs.
  std::optional<uint64_t> Note(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu);
    ++pending;
    if (reported && now - *reported < interval) return std::nullopt;
    reported = now;
    return std::exchange(pending, 0);
  }

  // Forgets every event and report.
  void Reset() {
    std::lock_guard lock(mu);
    pending = 0;
    reported.reset();
  }

 private:
  const Clock::duration interval;
  std::mutex mu;
  uint64_t pending = 0;                    // guarded by mu
  std::optional<Clock::time_point> reported;  // guarded by mu
};

}  // namespace common::utils
