/*
 * Adapts the result spool to the batcher's PendingKeeper interface by forwarding each call, with
 * errors from keeping returned to the caller.
 */
#include "ostrel/startup/spool_pending_keeper.h"

namespace ostrel {

namespace {

class SpoolPendingKeeper : public PendingKeeper {
 public:
  explicit SpoolPendingKeeper(std::shared_ptr<ResultSpool> spool) : spool(std::move(spool)) {}
  common::utils::Error Keep(std::string_view body) override { return spool->KeepPending(body); }
  void Clear() override { spool->ClearPending(); }

 private:
  // Shared ownership keeps the spool alive for as long as the keeper is.
  const std::shared_ptr<ResultSpool> spool;
};

}  // namespace

std::shared_ptr<PendingKeeper> NewSpoolPendingKeeper(std::shared_ptr<ResultSpool> spool) {
  return std::make_shared<SpoolPendingKeeper>(std::move(spool));
}

}  // namespace ostrel
