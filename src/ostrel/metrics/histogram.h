#pragma once
// A latency histogram that any number of threads update without a lock: one relaxed atomic counter per
// bucket and one for the sum, so observing costs a few uncontended increments on the step path.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrel {

// Upper bounds of the buckets, from 1 ms to 60 s: HTTP checks range from loopback answers to the
// longest time-out an operator sets.
inline constexpr std::array<double, 15> kLatencyBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1,      2.5,   5,    10,    30,   60};

namespace histogram_detail {
constexpr std::array<int64_t, kLatencyBuckets.size()> boundsNanos() {
  std::array<int64_t, kLatencyBuckets.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int64_t>(kLatencyBuckets[i] * 1e9 + 0.5);
  return out;
}
inline constexpr auto kBoundsNanos = boundsNanos();
}  // namespace histogram_detail

class LatencyHistogram {
 public:
  static constexpr size_t kBuckets = kLatencyBuckets.size();

  // Negative durations (a clock step between two trace points) are not observed.
  void Observe(std::chrono::nanoseconds d) {
    const int64_t ns = d.count();
    if (ns < 0) return;
    size_t i = 0;
    while (i < kBuckets && ns > histogram_detail::kBoundsNanos[i]) ++i;  // the first bucket whose bound holds it; else +Inf
    counts[i].fetch_add(1, std::memory_order_relaxed);
    sumNanos.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  }

  // A copy for the exposition: per-bucket counts are made cumulative there, so the +Inf bucket and the
  // count always agree even while observations go on.
  struct Snapshot {
    std::array<uint64_t, kBuckets + 1> counts{};  // per bucket, not cumulative; the last is above 60 s
    uint64_t sumNanos = 0;
  };
  Snapshot Read() const {
    Snapshot s;
    for (size_t i = 0; i <= kBuckets; ++i) s.counts[i] = counts[i].load(std::memory_order_relaxed);
    s.sumNanos = sumNanos.load(std::memory_order_relaxed);
    return s;
  }

 private:
  std::array<std::atomic<uint64_t>, kBuckets + 1> counts{};
  std::atomic<uint64_t> sumNanos{0};
};

}  // namespace ostrel
