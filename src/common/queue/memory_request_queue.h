#pragma once
// The in-memory upload queue and its pool of ten senders, which send, retry server errors and send
// failures with a growing delay, and give up loudly after the last try.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/queue/request_queue.h"
#include "common/ssl/client.h"
#include "common/utils/wait_group.h"

namespace common::queue {

// The two shared clients of the senders: built once on first use (thread-safe), kept for the process.
std::shared_ptr<ssl::Client> QUEUE_SECURE_HTTP_CLIENT();
std::shared_ptr<ssl::Client> QUEUE_INSECURE_HTTP_CLIENT();

// Seams for tests and tools; the defaults are what the agent uses.
struct QueueHooks {
  // Sends one request. Default: the shared client chosen by bypassSSL.
  std::function<utils::Result<ssl::Response>(const ssl::Request&)> send;
  // Waits out a retry delay. Default: sleeps for the delay.
  std::function<void(std::chrono::milliseconds)> pause;
};

class MemoryRequestQueue : public RequestQueue {
 public:
  static constexpr size_t kCapacity = 100;
  static constexpr int kSenders = 10;
  static constexpr std::chrono::milliseconds kRetryStep{1500};  // delay before retry n is n x 1.5 s

  // Starts the ten senders.
  MemoryRequestQueue(bool bypassSSL, QueueHooks hooks);
  // Shuts down (waiting for the senders) when Shutdown was not called.
  ~MemoryRequestQueue() override;
  MemoryRequestQueue(const MemoryRequestQueue&) = delete;
  MemoryRequestQueue& operator=(const MemoryRequestQueue&) = delete;

  utils::Result<std::optional<Pair>> Dequeue() override;
  utils::Error Enqueue(ssl::Request req, int tries) override;
  // A first try of `req` whose final outcome goes to `report`, once, on the sender's thread. Queued only
  // when there is room now: false (and both arguments untouched) when the queue is full.
  bool TryEnqueue(ssl::Request& req, ReportFn& report);
  bool Finished() override;
  int MaxTries() override { return maxTries; }
  utils::Error Shutdown() override;

  // One try of `req` with the senders' client: no retry, nothing logged. Any thread.
  utils::Result<ssl::Response> Send(const ssl::Request& req) { return hooks.send(req); }

  // Requests queued now (retries may take it above kCapacity by at most kSenders).
  size_t Size();

  utils::WaitGroup Wg;  // counts the running senders

 private:
  void start();
  void makeRequest();
  class ReportOnce;
  struct Item {
    Pair pair;
    ReportFn report;  // empty: nobody asks what became of the request
  };
  void push(Item item);
  std::optional<Item> take();
  void handle(Item item, const std::string& workerId);
  void retry(int tries, ssl::Request retryCopy, const std::string& failureText, ReportOnce& report, int statusCode);
  // The stop's deadline has passed (or comes before the next try would): the request is not tried
  // again. A producer that keeps a copy hears GaveUp; any other request is counted as lost.
  void abandonAtStop(ReportOnce& report);
  void idleWait();

  const bool bypassSSL;
  QueueHooks hooks;
  const int maxTries = 3;
  std::atomic<bool> shutdown{false};
  std::atomic<int> lostAtStop{0};  // requests without a keeping producer abandoned at the stop's deadline

  std::mutex mu;
  std::condition_variable notEmpty, notFull;
  std::deque<Item> items;  // guarded by mu; first in, first out

  std::vector<std::jthread> senders;
};

// Makes the queue and starts its ten senders.
std::shared_ptr<MemoryRequestQueue> NewMemoryRequestQueue(bool bypassSSL, QueueHooks hooks = {});

}  // namespace common::queue
