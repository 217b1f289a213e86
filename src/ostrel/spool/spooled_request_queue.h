#pragma once
// The upload queue with the result spool behind it. A first try of a result upload is appended to the
// spool's log of first sends (one write to an open file, no sync) and queued at once: from then on a kill
// of the process loses nothing, since the kernel has the bytes. A writer thread of its own puts the batch
// in the spool as a file of its own, durably (fsync, grouped), when the service has not acknowledged it
// within kSpoolAfter (at once when the queue is full or the service refused it), and it is removed from
// the spool once the service has it. A spooled batch the queue does not deliver waits for the replay
// loop: after the queue's retries ran out, when the queue was full, when the service asked to come back
// later (408, 429), and across a stop or a crash. A final 4xx moves the batch to rejected/. When the
// spool cannot be written, the batch goes through the queue from memory only, as without a spool.
//
// So a service that answers costs two appends to the log per batch and never a file or a sync, and one
// that does not finds its batches durably on disk long before the queue gives up on them. A crash of the
// whole system (power loss) can lose a batch within its first kSpoolAfter.
//
//   auto spooled = std::make_shared<SpooledRequestQueue>(NewMemoryRequestQueue(bypassSSL), spool, apiHost, token);
//   auto batcher = newLocalBatcher(10, 2, spooled, token, "", apiHost, teamId);
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/queue/memory_request_queue.h"
#include "common/queue/request_queue.h"
#include "ostrel/spool/replay_loop.h"
#include "ostrel/spool/result_spool.h"

namespace ostrel {

class SpooledRequestQueue : public common::queue::RequestQueue {
 public:
  // How long a batch the service has not acknowledged stays out of the spool's files.
  static constexpr std::chrono::milliseconds kSpoolAfter{1000};

  // Starts the replay loop, which sends what an earlier run left in the spool.
  SpooledRequestQueue(std::shared_ptr<common::queue::MemoryRequestQueue> queue, std::shared_ptr<ResultSpool> spool,
                      std::string host, std::string token, ReplayPacing pacing = {},
                      std::chrono::milliseconds spoolAfter = kSpoolAfter);
  ~SpooledRequestQueue() override;
  SpooledRequestQueue(const SpooledRequestQueue&) = delete;
  SpooledRequestQueue& operator=(const SpooledRequestQueue&) = delete;

  common::utils::Result<std::optional<common::queue::Pair>> Dequeue() override { return queue->Dequeue(); }
  // A first try of a result upload is logged, queued without waiting (a full queue leaves it to the
  // replay loop once it is on disk) and handed to the spool writer, waiting only while 100 batches wait
  // for it; anything else is queued as it is. Once it returns, the batch survives a kill of the process.
  common::utils::Error Enqueue(common::ssl::Request req, int tries) override;
  bool Finished() override { return queue->Finished(); }
  int MaxTries() override { return queue->MaxTries(); }
  // Writes every batch the service does not have yet, drains the queue as before (every queued upload
  // sent or given up), then stops the replay loop; what is still unsent stays in the spool for the next
  // start.
  common::utils::Error Shutdown() override;

  // One batch on its way, and the batches waiting for the writer: shared with the queue's reports.
  struct Slot;
  struct Shelf;

 private:
  // The team of a result upload to this agent's service; "" for any other request.
  std::string uploadTeam(const common::ssl::Request& req) const;
  void writeLoop();
  // Waits until a batch is due for the disk (every batch, once stopping); empty when stopped.
  std::vector<std::shared_ptr<Slot>> takeDue();
  void write(const std::vector<std::shared_ptr<Slot>>& group);
  void stopWriter();

  std::shared_ptr<common::queue::MemoryRequestQueue> queue;
  std::shared_ptr<ResultSpool> spool;
  const std::string host, token;
  const std::chrono::milliseconds spoolAfter;
  std::shared_ptr<ReplayLoop> replay;
  std::shared_ptr<Shelf> shelf;
  std::jthread writer;  // last member: starts after everything above exists
};

}  // namespace ostrel
