#pragma once
// The result spool's pending file as the batcher's PendingKeeper: start-up plugs it into the batcher
// when the spool is on, so the items the batcher has not cut into a batch yet survive a kill too.
#include <memory>

#include "ostrel/batcher/pending_keeper.h"
#include "ostrel/spool/result_spool.h"

namespace ostrel {

std::shared_ptr<PendingKeeper> NewSpoolPendingKeeper(std::shared_ptr<ResultSpool> spool);

}  // namespace ostrel
