#pragma once
// Collects result items from every worker, cuts them into batches by count and by time, and hands each
// batch, as one gzip-compressed JSON array, to the request queue for upload.
//
// With a PendingKeeper (the result spool, when it is on) the items not cut into a batch yet are kept
// too: at most every keepEvery (0.25 s), once items arrived since, the loop takes the items waiting for
// it and hands all it holds to the keeper; right after a cut, the keeper's copy is renewed (or cleared)
// so it never holds the items of a batch the request queue has. The request queue takes a batch only
// once a kill of the process cannot lose it, so with both in place every item handed over more than
// keepEvery (plus the write) ago survives a kill. Taking items early changes nothing on the wire: each
// item is still judged by the send rule at the second it arrived.
//
// Life cycle, as start-up and the manager drive it (start-up creates it, workers feed it, the manager stops it):
//   auto batcher = newLocalBatcher(10, 2, queue, token, "", apiHost, teamId, {}, keeper);
//   ... workers call batcher->Batch(item) ...
//   batcher->Stop();                    // after every worker has ended: hand "done"
//   while (!batcher->Finished()) ...;   // or WaitFinished(d): every upload sent or given up
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/queue/request_queue.h"
#include "common/ssl/http.h"
#include "common/utils/error.h"
#include "common/utils/json.h"
#include "ostrel/batcher/batcher.h"
#include "ostrel/batcher/pending_keeper.h"

namespace ostrel {

// Time seams of the loop, for tests: whole seconds since the Unix epoch, the tick of each wait, and the
// shortest time between two writes of the pending items to the keeper.
struct BatcherClock {
  std::function<int64_t()> nowSeconds;  // default: the system clock
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds keepEvery{250};
};

class LocalBatcher : public Batcher {
 public:
  // `keeper` may be null: pending items then live in memory only.
  LocalBatcher(int batchSize, int64_t timeout, std::shared_ptr<common::queue::RequestQueue> requestQueue,
               std::string token, std::string host, std::string teamId, BatcherClock clock,
               std::shared_ptr<PendingKeeper> keeper = nullptr);
  // Stops and waits for the finished report when the owner forgot to.
  ~LocalBatcher() override;
  LocalBatcher(const LocalBatcher&) = delete;
  LocalBatcher& operator=(const LocalBatcher&) = delete;

  // Queues `item` for the loop and returns without waiting for the loop to take it, while fewer than
  // MaxWaiting() items wait for it. Beyond that the loop is stuck handing a batch to a full upload queue
  // (results cannot leave, and no spool keeps them): the caller then waits until the loop takes items
  // again, so its worker keeps its slot, no more work is fetched, and memory stays bounded. Any thread.
  // The loop is woken only when the item lets a send rule fire (the batch is full, or the interval has
  // run out), or, with a keeper, when the loop's wait has no deadline for the keeper yet (so the item is
  // kept in time); otherwise the loop's next tick collects it. Called after the loop has closed, the item
  // cannot be delivered: it is logged at ERROR and dropped. The item is encoded here, on the caller's
  // thread: the workers encode their results side by side, and each result's memory is given back by
  // the thread that built it. An item that cannot be encoded (a NaN) is logged at ERROR and dropped.
  void Batch(common::utils::Value item) override;
  // The most items that wait for the loop before Batch waits too.
  size_t MaxWaiting() const { return std::max<size_t>(100, 10 * static_cast<size_t>(std::max(batchSize, 1))); }

  // The shutdown signal ("done"): returns at once; the loop then sends what is pending, shuts the
  // request queue down and reports finished. Any thread; later calls do nothing.
  void Stop() override;
  // The finished report: true once the loop has ended and its request queue has shut down, i.e. every
  // upload was sent or given up. Any thread.
  bool Finished();
  // Waits up to `d` for the finished report; returns Finished().
  bool WaitFinished(std::chrono::milliseconds d) override;

 private:
  using SteadyClock = std::chrono::steady_clock;
  // An item as Batch queued it, with the moments of its arrival: the send rule is checked against the
  // second it arrived, as if the loop had taken it right then.
  struct Arrival {
    std::string item;  // encoded
    int64_t second = 0;
    SteadyClock::time_point at;
  };
  // What one wait of the loop brought: queued items (each an item event, in arrival order), then the
  // signal or a tick. A wait that ends for the keeper alone brings the items only.
  struct Events {
    std::vector<Arrival> items;
    bool signal = false;
    bool tick = false;
  };
  // What the keeper holds, as the loop sees it (the loop's own).
  struct Kept {
    bool holds = false;   // the keeper holds items
    bool stale = false;   // some of them were cut into a batch since: renew at once
    bool unkept = false;  // the loop holds items the keeper does not
    bool failing = false;  // the last write failed, and was logged
    SteadyClock::time_point at;  // of the last write
  };
  void handle();
  Events waitEvents(SteadyClock::time_point& lastEvent, const Kept& kept);
  // Hands the pending `batch` to the keeper when it is stale, or holds unkept items and keepEvery passed.
  void keepPending(const std::vector<std::string>& batch, Kept& kept);
  bool sendRuleFires(int64_t now, size_t pending) const;  // under mu
  void publish(size_t batchSize, int64_t intervalStart);
  bool closeIfDrained();
  void createApiRequest(const std::vector<std::string>& batch);

  const int batchSize;
  const int64_t timeout;
  std::shared_ptr<common::queue::RequestQueue> requestQueue;
  const std::string token, host, teamId;
  BatcherClock clock;
  const std::shared_ptr<PendingKeeper> keeper;

  // Between Batch and Stop on one side and the loop on the other.
  std::mutex mu;
  std::condition_variable wake;      // the loop has something due: a send rule can fire, or the signal
  std::condition_variable finishes;  // the loop finished
  std::condition_variable taken;     // the loop took the waiting items, or closed
  std::vector<Arrival> incoming;     // guarded by mu; queued by Batch, taken by the loop
  bool due = false;                  // guarded by mu; an item in `incoming` lets a send rule fire
  bool arrived = false;              // guarded by mu; an item came while the loop's wait had no keeper deadline
  bool keepArmed = false;            // guarded by mu; the loop's wait has a keeper deadline
  // The loop's pending batch size and interval start as of its last event, so Batch can tell whether
  // its item lets a send rule fire. guarded by mu
  size_t loopPending = 0;
  int64_t loopIntervalStart = 0;
  std::optional<common::utils::Value> signal;  // guarded by mu; set by Stop, taken by the loop
  bool signalSent = false;                     // guarded by mu
  bool closed = false;                         // guarded by mu; the loop takes no more items
  bool finished = false;                       // guarded by mu

  std::jthread loop;  // last member: starts after everything above exists
};

// Logs at DEBUG "Creating LocalBatcher" and starts the loop on a thread of its own. `region` keeps its
// place among the arguments but is not used: this agent's uploads name no region.
std::shared_ptr<LocalBatcher> newLocalBatcher(int batchSize, int64_t timeout,
                                              std::shared_ptr<common::queue::RequestQueue> requestQueue,
                                              std::string token, std::string region, std::string host,
                                              std::string teamId, BatcherClock clock = {},
                                              std::shared_ptr<PendingKeeper> keeper = nullptr);

}  // namespace ostrel
