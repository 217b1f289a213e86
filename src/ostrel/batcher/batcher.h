#pragma once
#include <chrono>

#include "common/utils/json.h"

namespace ostrel {

// Where workers hand their result items. Batch returns once the item is in the batcher's hands.
class Batcher {
 public:
  virtual ~Batcher() = default;
  // Takes the item over: a worker hands its result on without a copy of its body.
  virtual void Batch(common::utils::Value item) = 0;
  // The shutdown signal, given once every worker has ended: the batcher sends what it holds and then
  // reports finished. Returns at once; later calls do nothing. A batcher that holds nothing back is
  // finished from the start.
  virtual void Stop() {}
  // Waits up to `d` for the finished report; true once every result handed over was sent or given up.
  virtual bool WaitFinished(std::chrono::milliseconds) { return true; }
};

}  // namespace ostrel
