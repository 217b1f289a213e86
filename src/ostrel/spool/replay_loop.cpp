#include "ostrel/spool/replay_loop.h"

#include <algorithm>
#include <exception>

#include "common/log/log.h"
#include "common/ssl/client.h"

namespace ostrel {

namespace log = common::log;
using Clock = std::chrono::steady_clock;

namespace {

// 408 and 429 ask the client to come back later; every other 4xx is final.
bool finalRefusal(int statusCode) {
  return statusCode >= 400 && statusCode < 500 && statusCode != 408 && statusCode != 429;
}

}  // namespace

ReplayLoop::ReplayLoop(std::shared_ptr<ResultSpool> spool, ReplayRequest request, ReplaySend send, ReplayPacing pacing)
    : spool(std::move(spool)), request(std::move(request)), send(std::move(send)), pacing(pacing), nextTry(Clock::now()) {
  thread = std::jthread([this] { run(); });
}

ReplayLoop::~ReplayLoop() { Stop(); }

void ReplayLoop::Wake() {
  std::lock_guard lock(mu);
  woken = true;
  cv.notify_all();
}

void ReplayLoop::ServiceAnswered() {
  std::lock_guard lock(mu);
  answered = true;
  cv.notify_all();
}

void ReplayLoop::Stop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    cv.notify_all();
  }
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void ReplayLoop::run() {
  constexpr auto kIdle = Clock::time_point::max();
  auto limitsDue = Clock::now() + pacing.limitsEvery;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // While idle, a parked batch wakes the loop; during a back-off only the end of the delay, or a live
      // upload that got through, does.
      cv.wait_until(lock, std::min(nextTry, limitsDue), [&] { return stopping || answered || woken; });
      if (stopping) return;
      if (answered && failures > 0) {
        failures = 0;
        nextTry = Clock::now();
      }
      // A newly parked batch goes now, unless a back-off of the whole service is running.
      if (woken && (nextTry == kIdle || waitingForDue)) nextTry = Clock::now();
      waitingForDue = false;
      answered = woken = false;
    }
    const auto now = Clock::now();
    if (now >= limitsDue) {
      spool->ApplyLimits();
      limitsDue = now + pacing.limitsEvery;
    }
    {
      std::lock_guard lock(mu);
      if (now < nextTry) continue;
    }
    bool took = true;
    try {
      took = replayOne();
    } catch (const std::exception& e) {
      // The batch stays on disk; the loop must outlive any one batch.
      log::Error("Result spool replay recovered from a fault: ", e.what());
    }
    if (!took) {
      // Nothing due: wait for the first parked batch whose own delay ends, or for the next one parked.
      const auto due = spool->NextParkedDue();
      std::lock_guard lock(mu);
      nextTry = due && !common::ssl::ServiceStopPassed() ? std::max(*due, nextTry) : kIdle;
      waitingForDue = nextTry != kIdle;
    }
  }
}

bool ReplayLoop::replayOne() {
  // Past the stop's deadline the batches stay on disk for the next start.
  if (common::ssl::ServiceStopPassed()) return false;
  // Batches the disk would not take wait in memory: each try gives the disk another chance first.
  spool->FlushMemory();
  auto batch = spool->TakeOldestParked();
  if (!batch) return false;
  auto [body, readErr] = spool->Read(batch->name);
  if (readErr) {
    spool->Unreadable(batch->name, readErr.text);
    return true;
  }
  auto [req, reqErr] = request(*batch, std::make_shared<const std::string>(std::move(body)));
  if (reqErr) {
    spool->ParkAfterFailure(batch->name, delayAfter(batch->failures + 1));
    failed(reqErr.text);
    return true;
  }
  log::Debugf("Result spool: sending %s again", batch->name);
  auto [resp, sendErr] = send(req);
  // A final reply below 400 acknowledges the batch, as it does for the upload queue.
  if (!sendErr && resp.statusCode >= 200 && resp.statusCode < 400) {
    spool->Delivered(batch->name);
    log::Infof("Result spool: sent %s", batch->name);
  } else if (!sendErr && finalRefusal(resp.statusCode)) {
    spool->Refused(batch->name, resp.statusCode, resp.body);
  } else {
    // The batch waits its own growing delay, so the next try moves on to the batches after it.
    spool->ParkAfterFailure(batch->name, delayAfter(batch->failures + 1));
    failed(sendErr ? sendErr.text : log::Format("status %d: %s", resp.statusCode, resp.body));
    return true;
  }
  std::lock_guard lock(mu);
  if (failures > 0) log::Notice("Result spool: the service takes spooled batches again");
  failures = 0;
  nextTry = Clock::now() + pacing.gap;
  return true;
}

std::chrono::milliseconds ReplayLoop::delayAfter(int failures) const {
  auto delay = pacing.firstDelay;
  for (int n = 1; n < failures && delay < pacing.maxDelay; ++n) delay *= 2;
  return std::min(delay, pacing.maxDelay);
}

void ReplayLoop::failed(const std::string& why) {
  std::lock_guard lock(mu);
  ++failures;
  const auto delay = delayAfter(failures);
  nextTry = Clock::now() + delay;
  // One line per failing spell at WARN; the tries within it at DEBUG.
  if (failures == 1) log::Warnf("Result spool: sending spooled batches failed, trying again with growing delays: %s", why);
  else log::Debugf("Result spool: try %d failed, next in %s: %s", failures, delay, why);
}

}  // namespace ostrel
