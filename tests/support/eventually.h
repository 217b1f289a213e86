#pragma once
// Waits for a condition with a deadline instead of sleeping a fixed time.
#include <chrono>
#include <thread>

namespace testsupport {

// Polls `condition` every few milliseconds until it holds or `deadline` has passed; returns its last value.
template <class Condition>
bool Eventually(Condition&& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testsupport
