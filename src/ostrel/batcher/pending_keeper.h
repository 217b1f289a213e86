#pragma once
// Where the batcher keeps the items it holds and has not cut into a batch yet, so that a kill of the
// process loses none of them. Start-up plugs in the result spool's pending file when the spool is on;
// without a keeper those items live in memory only.
#include <string_view>

#include "common/utils/error.h"

namespace ostrel {

class PendingKeeper {
 public:
  virtual ~PendingKeeper() = default;
  // Replaces what is kept with `body`: the pending items as one upload body (a gzip JSON array). When it
  // returns, a kill of the process leaves `body` in place whole (on an error: what was kept before).
  virtual common::utils::Error Keep(std::string_view body) = 0;
  // Nothing is pending any more.
  virtual void Clear() = 0;
};

}  // namespace ostrel
