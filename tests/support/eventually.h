#pragma once
// Waiting on a condition instead of sleeping for a guessed time.
#include <chrono>
#include <thread>

namespace testsupport {

// Polls `pred` (every `every`) until it holds or `deadline` passes; true when it held.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace testsupport
