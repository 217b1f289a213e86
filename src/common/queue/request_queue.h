#pragma once
// The upload queue between the batcher and the senders that deliver its requests to the service API.
#include <optional>

#include "common/ssl/http.h"
#include "common/utils/error.h"

namespace common::queue {

// One queued request and the number of tries already made for it.
struct Pair {
  ssl::Request Req;
  int Tries = 0;
};

class RequestQueue {
 public:
  virtual ~RequestQueue() = default;
  // Takes the next queued request; nothing when the queue holds none at this moment. Never waits for
  // a producer.
  virtual utils::Result<std::optional<Pair>> Dequeue() = 0;
  // Queues `req` with the number of tries already made. A first try (tries 0) waits while the queue is
  // full; a retry never waits, so senders putting back failed requests cannot block each other.
  virtual utils::Error Enqueue(ssl::Request req, int tries) = 0;
  // True once Shutdown has been called and nothing is queued.
  virtual bool Finished() = 0;
  // The most retries allowed after the first try.
  virtual int MaxTries() = 0;
  // Stops taking part: marks the queue shut down and waits until every sender has ended. Senders go on
  // while requests (and their retries) remain, so this returns only once everything was sent or given up.
  virtual utils::Error Shutdown() = 0;
};

}  // namespace common::queue
