#include "common/queue/memory_request_queue.h"

#include <exception>
#include <utility>

#include "common/log/log.h"
#include "common/queue/clone_request.h"
#include "common/utils/utils.h"

namespace common::queue {

namespace log = common::log;

namespace {

constexpr int64_t kClientTimeoutSeconds = 90;

}  // namespace

// Function-local statics: C++ builds each exactly once, even when several senders ask at the same time.
// They are never destroyed: senders may still be sending while the process exits, and the connection
// pool must outlive them.
std::shared_ptr<ssl::Client> QUEUE_SECURE_HTTP_CLIENT() {
  static const auto* client = new std::shared_ptr<ssl::Client>(ssl::BuildTLSClient(kClientTimeoutSeconds, true, false));
  return *client;
}

std::shared_ptr<ssl::Client> QUEUE_INSECURE_HTTP_CLIENT() {
  static const auto* client =
      new std::shared_ptr<ssl::Client>(ssl::BuildInsecureClient(kClientTimeoutSeconds, true, false));
  return *client;
}

MemoryRequestQueue::MemoryRequestQueue(bool bypassSSL, QueueHooks hooksIn)
    : bypassSSL(bypassSSL), hooks(std::move(hooksIn)) {
  if (!hooks.send) {
    hooks.send = [bypass = this->bypassSSL](const ssl::Request& req) {
      auto client = bypass ? QUEUE_INSECURE_HTTP_CLIENT() : QUEUE_SECURE_HTTP_CLIENT();
      return client->Do(req);
    };
  }
  if (!hooks.pause) hooks.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  start();
}

MemoryRequestQueue::~MemoryRequestQueue() {
  if (!shutdown.load()) (void)Shutdown();
}

void MemoryRequestQueue::start() {
  senders.reserve(kSenders);
  for (int n = 0; n < kSenders; ++n) {
    Wg.Add(1);  // before the thread exists, so a Shutdown starting now waits for it
    senders.emplace_back([this] {
      utils::DoneOnExit out{Wg};
      makeRequest();
    });
  }
}

// Tells the producer once what became of its request: the outcome given, or GaveUp when a fault ends
// the handling first, so a producer keeping a copy (the result spool) never waits for ever.
class MemoryRequestQueue::ReportOnce {
 public:
  explicit ReportOnce(ReportFn fn) : fn(std::move(fn)) {}
  ~ReportOnce() { Send({Outcome::GaveUp, 0, {}}); }
  ReportOnce(const ReportOnce&) = delete;
  ReportOnce& operator=(const ReportOnce&) = delete;

  void Send(const Report& report) noexcept {
    ReportFn f = std::exchange(fn, nullptr);
    if (!f) return;
    try {
      f(report);
    } catch (const std::exception& e) {
      log::Error("Queue Worker recovered from panic: ", e.what());
    } catch (...) {
      log::Error("Queue Worker recovered from panic: ", "unknown fault");
    }
  }
  // Hands the report on with a requeued retry.
  ReportFn Release() { return std::exchange(fn, nullptr); }

 private:
  ReportFn fn;
};

std::optional<MemoryRequestQueue::Item> MemoryRequestQueue::take() {
  std::optional<Item> item;
  {
    // Looking and taking under one lock: a sender that saw a request gets it, so no sender ever waits
    // for a request that another one took first.
    std::lock_guard lock(mu);
    if (items.empty()) return std::nullopt;
    item = std::move(items.front());
    items.pop_front();
    notFull.notify_one();
  }
  log::Debug("RequestQueue got an item!");
  return item;
}

utils::Result<std::optional<Pair>> MemoryRequestQueue::Dequeue() {
  auto item = take();
  if (!item) return {};
  // Taken out of the senders' hands: whoever asked for its outcome learns nothing more than this.
  if (item->report) ReportOnce(std::move(item->report)).Send({Outcome::GaveUp, 0, {}});
  return {std::move(item->pair), {}};
}

utils::Error MemoryRequestQueue::Enqueue(ssl::Request req, int tries) {
  push(Item{Pair{std::move(req), tries}, nullptr});
  return {};
}

void MemoryRequestQueue::push(Item item) {
  std::unique_lock lock(mu);
  // A retry comes from a sender, the only thread that empties the queue; making it wait for room
  // would let ten senders holding retries wait on each other for ever. So only first tries respect the
  // capacity, and retries exceed it by at most the number of senders.
  if (item.pair.Tries == 0) notFull.wait(lock, [&] { return items.size() < kCapacity; });
  items.push_back(std::move(item));
  notEmpty.notify_one();
}

bool MemoryRequestQueue::TryEnqueue(ssl::Request& req, ReportFn& report) {
  std::lock_guard lock(mu);
  if (items.size() >= kCapacity) return false;
  items.push_back(Item{Pair{std::move(req), 0}, std::move(report)});
  notEmpty.notify_one();
  return true;
}

bool MemoryRequestQueue::Finished() {
  if (!shutdown.load()) return false;
  std::lock_guard lock(mu);
  return items.empty();
}

utils::Error MemoryRequestQueue::Shutdown() {
  {
    // Under the lock, so a sender between its check and its wait still sees the flag or the wake-up.
    std::lock_guard lock(mu);
    shutdown.store(true);
  }
  notEmpty.notify_all();
  log::Debug("Waiting for request queue to shut down");
  Wg.Wait();
  if (const int lost = lostAtStop.exchange(0); lost > 0)
    log::Errorf("%d result uploads were not delivered before the stop's deadline and are lost", lost);
  return {};
}

size_t MemoryRequestQueue::Size() {
  std::lock_guard lock(mu);
  return items.size();
}

// An idle sender sleeps until a request is queued or the queue shuts down; a retry due later is put
// back by the sender that waits it out, and that wakes a sleeping one.
void MemoryRequestQueue::idleWait() {
  std::unique_lock lock(mu);
  notEmpty.wait(lock, [&] { return !items.empty() || shutdown.load(); });
}

void MemoryRequestQueue::makeRequest() {
  const std::string workerId = utils::UUID();
  log::Debug("Starting request queue worker ", workerId);
  while (!Finished()) {
    // A fault while handling one request loses that request (loudly) but never the sender: a pool that
    // shrank with every fault would end with nobody emptying the queue and the batcher blocked on it.
    try {
      auto item = take();
      if (!item) {
        idleWait();
        continue;
      }
      handle(std::move(*item), workerId);
    } catch (const std::exception& e) {
      log::Error("Queue Worker recovered from panic: ", e.what());
    } catch (...) {
      log::Error("Queue Worker recovered from panic: ", "unknown fault");
    }
  }
  log::Debug("RequestQueue worker shutting down ", workerId);
}

void MemoryRequestQueue::handle(Item item, const std::string& workerId) {
  ReportOnce report(std::move(item.report));
  Pair& pair = item.pair;
  log::Debug("Received a new request");
  // Past the stop's deadline a try would only be abandoned at once.
  if (ssl::ServiceStopPassed()) {
    abandonAtStop(report);
    return;
  }
  // The body is an immutable shared buffer, so the copy for a retry shares it: nothing is re-read,
  // re-encoded or re-compressed.
  std::optional<ssl::Request> retryCopy = CloneRequest(&pair.Req);
  const ssl::Request& req = pair.Req;
  log::Debugf("Attempting to send %s request to %s %s", log::Field("method", req.method), log::Field("url", req.url),
              workerId);
  auto [resp, err] = hooks.send(req);
  if (err) {
    log::Debugf("Error attempting to make %s request to %s: %T", log::Field("method", req.method),
                log::Field("url", req.url), err);
    log::Debug(err);
    // The failure as it reads with its method and URL, as the give-up line and report quote it.
    retry(pair.Tries, retryCopy ? std::move(*retryCopy) : req, ssl::URLErrorText(err), report, 0);
    return;
  }
  if (resp.statusCode < 400) {
    log::Debugf("Successfully processed %s request to %s", log::Field("method", req.method), log::Field("url", req.url));
    report.Send({Outcome::Delivered, resp.statusCode, {}});
    return;
  }
  if (resp.statusCode < 500) {
    log::Errorf("Received a %d response code: %s", log::Field("status", resp.statusCode), resp.body);
    report.Send({Outcome::Refused, resp.statusCode, resp.body});
    return;
  }
  log::Warnf("Received %d error response from %s on try %d: %s", log::Field("status", resp.statusCode),
             log::Field("url", req.url), pair.Tries + 1, resp.body);
  retry(pair.Tries, retryCopy ? std::move(*retryCopy) : req, resp.body, report, resp.statusCode);
}

void MemoryRequestQueue::retry(int tries, ssl::Request retryCopy, const std::string& failureText, ReportOnce& report,
                               int statusCode) {
  const int tryNumber = tries + 1;
  if (tryNumber > MaxTries()) {
    log::Error(log::Format("Failed to retry after %d attempts.  ", MaxTries()), failureText);
    report.Send({Outcome::GaveUp, statusCode, failureText});
    return;
  }
  const auto delay = kRetryStep * (tries + 1);
  if (const auto stopAt = ssl::ServiceStopDeadline(); stopAt && std::chrono::steady_clock::now() + delay >= *stopAt) {
    abandonAtStop(report);
    return;
  }
  hooks.pause(delay);
  log::Debug("Enqueuing request again. Tries = ", tryNumber);
  push(Item{Pair{std::move(retryCopy), tryNumber}, report.Release()});
}

void MemoryRequestQueue::abandonAtStop(ReportOnce& report) {
  ReportFn keeper = report.Release();
  if (keeper) {
    ReportOnce(std::move(keeper)).Send({Outcome::GaveUp, 0, "the agent is stopping"});
    return;
  }
  log::Debug("The agent is stopping: a request is not tried again");
  lostAtStop.fetch_add(1);
}

std::shared_ptr<MemoryRequestQueue> NewMemoryRequestQueue(bool bypassSSL, QueueHooks hooks) {
  return std::make_shared<MemoryRequestQueue>(bypassSSL, std::move(hooks));
}

}  // namespace common::queue
