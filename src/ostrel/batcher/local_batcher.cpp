#include "ostrel/batcher/local_batcher.h"

#include <algorithm>
#include <exception>

#include "common/log/log.h"
#include "ostrel/metrics/agent_metrics.h"
#include "ostrel/upload/upload_request.h"

namespace ostrel {

namespace log = common::log;
using common::utils::Error;
using common::utils::Result;
using common::utils::Value;

namespace {

int64_t systemNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LocalBatcher::LocalBatcher(int batchSize, int64_t timeout, std::shared_ptr<common::queue::RequestQueue> requestQueue,
                           std::string token, std::string host, std::string teamId, BatcherClock clockIn,
                           std::shared_ptr<PendingKeeper> keeperIn)
    : batchSize(batchSize),
      timeout(timeout),
      requestQueue(std::move(requestQueue)),
      token(std::move(token)),
      host(std::move(host)),
      teamId(std::move(teamId)),
      clock(std::move(clockIn)),
      keeper(std::move(keeperIn)) {
  if (!clock.nowSeconds) clock.nowSeconds = systemNowSeconds;
  // The first interval starts with the batcher, before any worker can hand it an item; the loop
  // thread may start later than a first Batch returns.
  loopIntervalStart = clock.nowSeconds();
  loop = std::jthread([this] { handle(); });
}

LocalBatcher::~LocalBatcher() {
  Stop();
  if (loop.joinable()) loop.join();
}

void LocalBatcher::Batch(Value item) {
  std::string text;
  text.reserve(common::utils::JsonSizeHint(item));
  if (Error err = common::utils::EncodeJson(item, text)) {
    log::Error("Batcher unable to encode JSON", err);
    return;
  }
  item = Value();  // the result's memory goes back now, not after a wait for the loop
  Arrival arrival{std::move(text), clock.nowSeconds(), SteadyClock::now()};
  {
    std::unique_lock lock(mu);
    if (incoming.size() >= MaxWaiting()) {
      taken.wait(lock, [&] { return closed || incoming.size() < MaxWaiting(); });
      arrival.second = clock.nowSeconds();
      arrival.at = SteadyClock::now();
    }
    if (!closed) {
      const int64_t second = arrival.second;
      incoming.push_back(std::move(arrival));
      if (!due && sendRuleFires(second, loopPending + incoming.size())) {
        due = true;
        wake.notify_one();
      } else if (keeper && !keepArmed) {
        arrived = keepArmed = true;  // the loop sets the keeper's deadline for it
        wake.notify_one();
      }
      return;
    }
  }
  // Only reachable when a worker outlives the shutdown; the result cannot be delivered any more.
  log::Error("LocalBatcher has finished; result item dropped");
}

void LocalBatcher::Stop() {
  std::lock_guard lock(mu);
  if (signalSent || closed) return;
  signalSent = true;
  signal = "done";
  wake.notify_one();
}

bool LocalBatcher::Finished() {
  std::lock_guard lock(mu);
  return finished;
}

bool LocalBatcher::WaitFinished(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  return finishes.wait_for(lock, d, [&] { return finished; });
}

bool LocalBatcher::sendRuleFires(int64_t now, size_t pending) const {
  return pending > 0 && (now - loopIntervalStart > timeout || pending >= static_cast<size_t>(batchSize));
}

LocalBatcher::Events LocalBatcher::waitEvents(SteadyClock::time_point& lastEvent, const Kept& kept) {
  Events events;
  std::unique_lock lock(mu);
  for (;;) {
    // A fresh tick after every event, and each queued item was an event when it arrived.
    auto tickAt = lastEvent + clock.tick;
    if (!incoming.empty()) tickAt = std::max(tickAt, incoming.back().at + clock.tick);
    // Items the keeper does not have are due for it keepEvery after its last write.
    const bool keepDue = keeper && (kept.unkept || !incoming.empty());
    const auto keepAt = kept.at + clock.keepEvery;
    arrived = false;
    keepArmed = keepDue;
    if (wake.wait_until(lock, keepDue ? std::min(tickAt, keepAt) : tickAt,
                        [&] { return due || signal.has_value() || arrived; })) {
      if (due || signal) break;
      continue;  // a first item arrived: the keeper's deadline counts now
    }
    const auto now = SteadyClock::now();
    if (tickAt <= now && (incoming.empty() || incoming.back().at + clock.tick <= now)) {
      events.tick = true;
      break;
    }
    if (keepDue && keepAt <= now) break;
  }
  events.items.swap(incoming);
  if (!events.items.empty()) taken.notify_all();
  loopPending += events.items.size();
  due = false;
  if (signal) {
    signal.reset();
    events.signal = true;
  }
  return events;
}

void LocalBatcher::publish(size_t pending, int64_t intervalStart) {
  std::lock_guard lock(mu);
  loopPending = pending;
  loopIntervalStart = intervalStart;
  // Items queued while the loop was busy were judged against the loop's state before this event.
  due = false;
  for (const auto& a : incoming) due = due || sendRuleFires(a.second, pending + incoming.size());
}

bool LocalBatcher::closeIfDrained() {
  std::lock_guard lock(mu);
  if (!incoming.empty()) return false;
  closed = true;
  taken.notify_all();
  return true;
}

void LocalBatcher::handle() {
  int64_t intervalStart = 0;
  {
    std::lock_guard lock(mu);
    intervalStart = loopIntervalStart;
  }
  std::vector<std::string> batch;
  bool exitOnEmpty = false;
  auto lastEvent = SteadyClock::now();
  Kept kept;
  // The send rule, checked after every event that leaves items pending.
  auto sendIfDue = [&](int64_t now) {
    if (batch.empty()) return;
    // The interval runs from the last send, so after a quiet spell the next item leaves at once.
    if (now - intervalStart > timeout || static_cast<int64_t>(batch.size()) >= batchSize) {
      log::Infof("Sending batch of %d items to API", batch.size());
      createApiRequest(batch);
      batch.clear();
      intervalStart = now;
      kept.stale = kept.holds;
      kept.unkept = false;
    }
  };
  for (;;) {
    Events events = waitEvents(lastEvent, kept);
    for (auto& a : events.items) {
      batch.push_back(std::move(a.item));
      kept.unkept = kept.unkept || keeper != nullptr;
      lastEvent = std::max(lastEvent, a.at);
      sendIfDue(a.second);
    }
    if (events.signal) {
      log::Debug("LocalBatcher got exit signal");
      exitOnEmpty = true;
      lastEvent = SteadyClock::now();
      if (!batch.empty()) sendIfDue(clock.nowSeconds());
    }
    if (events.tick) {
      lastEvent = SteadyClock::now();
      if (exitOnEmpty && batch.empty() && closeIfDrained()) break;
      if (!batch.empty()) sendIfDue(clock.nowSeconds());
    }
    if (keeper) keepPending(batch, kept);
    publish(batch.size(), intervalStart);
  }
  log::Info("LocalBatcher shutting down");
  // Shutdown returns once every queued upload was sent or given up, so the report below never comes
  // while an upload is still pending.
  (void)requestQueue->Shutdown();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  finishes.notify_all();
  log::Debug("Batcher finished");
}

namespace {

// The upload body of `batch`: its items as one gzip-compressed JSON array. The error is logged.
Result<std::string> encodeBody(const std::vector<std::string>& batch) {
  auto [gz, gzErr] = Gzip(JoinArray(batch));
  if (gzErr) log::Error("Batcher unable to compress batch: ", gzErr);
  return {std::move(gz), gzErr};
}

}  // namespace

void LocalBatcher::keepPending(const std::vector<std::string>& batch, Kept& kept) {
  const auto now = SteadyClock::now();
  if (!kept.stale && !(kept.unkept && kept.at + clock.keepEvery <= now)) return;
  try {
    // The batch just cut is with the request queue already, so the keeper's copy of its items goes now.
    if (batch.empty()) {
      keeper->Clear();
      kept = Kept{false, false, false, kept.failing, kept.at};
      return;
    }
    kept.at = now;
    auto [body, err] = encodeBody(batch);
    if (!err) err = keeper->Keep(body);
    if (err) {
      if (!kept.failing)
        log::Warn("Batcher cannot keep its pending results on disk, a kill of the agent loses them: ", err);
      kept.failing = true;
      return;  // tried again keepEvery later
    }
    if (kept.failing) log::Notice("Batcher keeps its pending results on disk again");
    kept = Kept{true, false, false, false, now};
  } catch (const std::exception& e) {
    log::Error("Batcher could not keep its pending results: ", e.what());
  }
}

void LocalBatcher::createApiRequest(const std::vector<std::string>& batch) {
  const size_t count = batch.size();
  try {
    auto [gz, err] = encodeBody(batch);
    if (err) return;
    auto [req, reqErr] = NewUploadRequest(host, teamId, token, std::make_shared<const std::string>(std::move(gz)));
    if (reqErr) {
      log::Error("Worker unable to create request: ", reqErr);
      return;
    }
    (void)requestQueue->Enqueue(std::move(req), 0);
    Metrics().CountBatched(count);
    log::Debugf("Successfully enqueued batch of %d items to be sent to API", count);
  } catch (const std::exception& e) {
    // The loop must survive: every later result goes through it.
    log::Error(log::Format("Batcher dropped a batch of %d items after a fault: ", count), e.what());
  }
}

std::shared_ptr<LocalBatcher> newLocalBatcher(int batchSize, int64_t timeout,
                                              std::shared_ptr<common::queue::RequestQueue> requestQueue,
                                              std::string token, std::string /*region*/, std::string host,
                                              std::string teamId, BatcherClock clock,
                                              std::shared_ptr<PendingKeeper> keeper) {
  log::Debug("Creating LocalBatcher");
  return std::make_shared<LocalBatcher>(batchSize, timeout, std::move(requestQueue), std::move(token),
                                        std::move(host), std::move(teamId), std::move(clock), std::move(keeper));
}

}  // namespace ostrel
