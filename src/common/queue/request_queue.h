#pragma once
// The upload queue between the batcher and the senders that deliver its requests to the service API.
#include <functional>
#include <optional>

#include "common/ssl/http.h"
#include "common/utils/error.h"

namespace common::queue {

// What finally became of a queued request, for a producer that keeps its own copy until the service
// has it (the result spool).
enum class Outcome {
  Delivered,  // a reply below 400
  Refused,    // a reply 400 to 499: final, never retried here
  GaveUp,     // the retries ran out, or a fault ended the handling
};
struct Report {
  Outcome outcome = Outcome::GaveUp;
  int statusCode = 0;  // the last reply's status; 0 when the last try got no reply
  std::string body;    // the last reply's body
};
// Called once per request, on the sender's thread, when its handling ends.
using ReportFn = std::function<void(const Report&)>;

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
