#pragma once
// The upload queue with the result spool in front: every first try of a result upload is written to the
// spool before it is queued, removed once the service has it, and otherwise left for the replay loop:
// after the queue's retries ran out, when the queue was full, when the service asked to come back later
// (408, 429), and across a stop or a crash. Batches are written by a thread of their own, several at a
// time when they arrive faster than the disk syncs, so the batcher (and the workers behind it) never
// wait for the disk, and are handed to the queue only once they are on disk. A final 4xx moves the batch to rejected/. When the spool
// cannot be written, the batch goes through the queue from memory only, as without a spool.
//
//   auto spooled = std::make_shared<SpooledRequestQueue>(NewMemoryRequestQueue(bypassSSL), spool, apiHost, token);
//   auto batcher = newLocalBatcher(10, 2, spooled, token, "", apiHost, teamId);
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <string>

#include "common/queue/memory_request_queue.h"
#include "common/queue/request_queue.h"
#include "ostrel/spool/replay_loop.h"
#include "ostrel/spool/result_spool.h"

namespace ostrel {

class SpooledRequestQueue : public common::queue::RequestQueue {
 public:
  // Starts the replay loop, which sends what an earlier run left in the spool.
  SpooledRequestQueue(std::shared_ptr<common::queue::MemoryRequestQueue> queue, std::shared_ptr<ResultSpool> spool,
                      std::string host, std::string token, ReplayPacing pacing = {});
  ~SpooledRequestQueue() override;
  SpooledRequestQueue(const SpooledRequestQueue&) = delete;
  SpooledRequestQueue& operator=(const SpooledRequestQueue&) = delete;

  common::utils::Result<std::optional<common::queue::Pair>> Dequeue() override { return queue->Dequeue(); }
  // A first try of a result upload goes to the spool writer (waiting only while 100 batches wait for
  // the disk), which spools it, then queues it without waiting (a full queue leaves it to the replay
  // loop); anything else is queued as it is.
  common::utils::Error Enqueue(common::ssl::Request req, int tries) override;
  bool Finished() override { return queue->Finished(); }
  int MaxTries() override { return queue->MaxTries(); }
  // Writes what waits for the disk, drains the queue as before (every queued upload sent or given up), then stops the replay loop; what
  // is still unsent stays in the spool for the next start.
  common::utils::Error Shutdown() override;

 private:
  // The team of a result upload to this agent's service; "" for any other request.
  std::string uploadTeam(const common::ssl::Request& req) const;
  common::queue::ReportFn reportFor(const std::string& name);
  struct Pending {
    std::string team;
    common::ssl::Request req;
  };
  void writeLoop();
  void handOver(std::vector<Pending> group);
  void stopWriter();

  std::shared_ptr<common::queue::MemoryRequestQueue> queue;
  std::shared_ptr<ResultSpool> spool;
  const std::string host, token;
  std::shared_ptr<ReplayLoop> replay;

  std::mutex mu;
  std::condition_variable changed;
  std::vector<Pending> pending;  // guarded by mu; batches waiting for the disk, oldest first
  bool stopping = false;         // guarded by mu
  std::jthread writer;           // last member: starts after everything above exists
};

}  // namespace ostrel
