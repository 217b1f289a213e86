#pragma once
#include "common/utils/json.h"

namespace ostrel {

// Where workers hand their result items. Batch returns once the item is in the batcher's hands.
class Batcher {
 public:
  virtual ~Batcher() = default;
  virtual void Batch(const common::utils::Value& item) = 0;
};

}  // namespace ostrel
