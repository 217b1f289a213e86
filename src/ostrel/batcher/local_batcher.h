#pragma once
// Collects result items from every worker, cuts them into batches by count and by time, and hands each
// batch, as one gzip-compressed JSON array, to the request queue for upload.
//
// Life cycle, as the manager drives it:
//   auto batcher = newLocalBatcher(10, 2, queue, token, "", apiHost, teamId);
//   ... workers call batcher->Batch(item) ...
//   batcher->Stop();                    // after every worker has ended: hand "done"
//   while (!batcher->Finished()) ...;   // or WaitFinished(d): every upload sent or given up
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

namespace ostrel {

// Time seams of the loop, for tests: whole seconds since the Unix epoch, and the tick of each wait.
struct BatcherClock {
  std::function<int64_t()> nowSeconds;  // default: the system clock
  std::chrono::milliseconds tick{1000};
};

class LocalBatcher : public Batcher {
 public:
  LocalBatcher(int batchSize, int64_t timeout, std::shared_ptr<common::queue::RequestQueue> requestQueue,
               std::string token, std::string region, std::string host, std::string teamId, BatcherClock clock);
  // Stops and waits for the finished report when the owner forgot to.
  ~LocalBatcher() override;
  LocalBatcher(const LocalBatcher&) = delete;
  LocalBatcher& operator=(const LocalBatcher&) = delete;

  // Hands `item` to the loop; returns once the loop has taken it. Any thread. Called after the loop has
  // finished, the item cannot be delivered: it is logged at ERROR and dropped instead of waiting for ever.
  void Batch(const common::utils::Value& item) override;

  // The shutdown signal ("done"): returns at once; the loop then sends what is pending, shuts the
  // request queue down and reports finished. Any thread; later calls do nothing.
  void Stop() override;
  // The finished report: true once the loop has ended and its request queue has shut down, i.e. every
  // upload was sent or given up. Any thread.
  bool Finished();
  // Waits up to `d` for the finished report; returns Finished().
  bool WaitFinished(std::chrono::milliseconds d) override;

 private:
  enum class Event { Item, Signal, Tick };
  void handle();
  Event waitEvent(common::utils::Value& item);
  void createApiRequest(const std::vector<common::utils::Value>& batch);

  const int batchSize;
  const int64_t timeout;
  std::shared_ptr<common::queue::RequestQueue> requestQueue;
  const std::string token, region, host, teamId;
  BatcherClock clock;

  // The hand-over from Batch and Stop to the loop.
  std::mutex mu;
  std::condition_variable offered;  // an item or the signal is waiting for the loop
  std::condition_variable taken;    // the loop took an item, or finished
  std::optional<common::utils::Value> itemSlot;  // guarded by mu
  uint64_t itemsOffered = 0, itemsTaken = 0;     // guarded by mu
  std::optional<common::utils::Value> signal;    // guarded by mu; set by Stop, taken by the loop
  bool signalSent = false;                       // guarded by mu
  bool finished = false;                         // guarded by mu

  std::jthread loop;  // last member: starts after everything above exists
};

// Logs at DEBUG "Creating LocalBatcher" and starts the loop on a thread of its own.
std::shared_ptr<LocalBatcher> newLocalBatcher(int batchSize, int64_t timeout,
                                              std::shared_ptr<common::queue::RequestQueue> requestQueue,
                                              std::string token, std::string region, std::string host,
                                              std::string teamId, BatcherClock clock = {});

// The upload body: the batch as one JSON array (wire form), gzip-compressed. Built once per batch and
// shared by every retry. Fails when an item cannot be encoded (a NaN, an infinity).
common::utils::Result<std::shared_ptr<const std::string>> EncodeBatch(const std::vector<common::utils::Value>& batch);
// RFC 1952 gzip of `data` at zlib's default level.
common::utils::Result<std::string> Gzip(std::string_view data);
// The upload request PUT "<host>/sdk/ostrel/<teamId>" with its four header fields; fails when the URL
// does not parse.
common::utils::Result<common::ssl::Request> NewUploadRequest(const std::string& host, const std::string& teamId,
                                                             const std::string& token,
                                                             std::shared_ptr<const std::string> body);

}  // namespace ostrel
