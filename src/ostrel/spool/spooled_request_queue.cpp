#include "ostrel/spool/spooled_request_queue.h"

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>

#include "common/log/log.h"
#include "ostrel/metrics/agent_metrics.h"
#include "ostrel/spool/spool_name.h"
#include "ostrel/upload/upload_request.h"

namespace ostrel {

namespace log = common::log;
using common::queue::Outcome;
using common::queue::Report;
using Clock = std::chrono::steady_clock;

// Every field of every slot is guarded by the shelf's mutex, except team, body and logged, which are set
// before the slot is shared and never change.
struct SpooledRequestQueue::Slot {
  enum class State {
    Queuing,    // being handed to the queue, not on the shelf yet
    Waiting,    // on the shelf, for the writer
    Writing,    // the writer has it
    Written,    // in the spool, as `name`
    Unspooled,  // the spool could not take it: memory only
    Delivered,  // the service had it before it was due for the disk: never written
  };
  std::string team;
  std::shared_ptr<const std::string> body;
  uint64_t logged = 0;                 // its id in the spool's log of first sends; 0: not logged
  State state = State::Queuing;
  Clock::time_point due;               // when the writer takes it
  std::list<std::shared_ptr<Slot>>::iterator at;  // its place on the shelf while Waiting
  std::string name;                    // once Written
  std::optional<Report> report;        // the first send's outcome, when it came before the write ended
  bool queued = false;                 // the queue took the first try
  common::ssl::Request req;            // the request, while the queue has not taken it
};

struct SpooledRequestQueue::Shelf {
  std::mutex mu;
  std::condition_variable changed;
  std::list<std::shared_ptr<Slot>> waiting;  // guarded by mu; slots Waiting, oldest first
  bool stopping = false;                     // guarded by mu
};

namespace {

using Slot = SpooledRequestQueue::Slot;
using Shelf = SpooledRequestQueue::Shelf;

// A final reply below 400 is the service's acknowledgement, in the queue and in the replay alike.
bool delivered(const Report& r) { return r.outcome == Outcome::Delivered; }

// What becomes of the spooled batch `name` once the queue is done with it.
void settle(ResultSpool& spool, ReplayLoop& replay, const std::string& name, const Report& r) {
  const bool final = r.outcome == Outcome::Refused && r.statusCode != 408 && r.statusCode != 429;
  if (delivered(r)) {
    spool.Delivered(name);
    replay.ServiceAnswered();
  } else if (final) {
    spool.Refused(name, r.statusCode, r.body, ResultSpool::ReplyLogged::Yes);
  } else {
    log::Infof("Result batch %s was not delivered (%s); it stays in the result spool and is sent again later", name,
               r.statusCode ? log::Format("status %d", r.statusCode) : std::string("no reply"));
    spool.Park(name);
    replay.Wake();
  }
}

// The queue's report of a batch's first send: settled now when the batch is on disk, else by the writer
// once it is. A batch delivered while it waits is never written; one that failed is due at once.
void reportFirstSend(Shelf& shelf, ResultSpool& spool, ReplayLoop& replay, Slot& slot, const Report& r) {
  std::unique_lock lock(shelf.mu);
  switch (slot.state) {
    case Slot::State::Written: {
      const std::string name = slot.name;
      lock.unlock();
      settle(spool, replay, name, r);
      return;
    }
    case Slot::State::Queuing:
    case Slot::State::Waiting:
      if (delivered(r)) {
        if (slot.state == Slot::State::Waiting) shelf.waiting.erase(slot.at);
        slot.state = Slot::State::Delivered;
        shelf.changed.notify_all();
        lock.unlock();
        spool.FirstSendSettled(slot.logged);
        replay.ServiceAnswered();
        return;
      }
      slot.report = r;
      slot.due = Clock::now();
      shelf.changed.notify_all();
      return;
    case Slot::State::Writing:
      slot.report = r;
      return;
    case Slot::State::Unspooled:
    case Slot::State::Delivered:
      return;
  }
}

}  // namespace

SpooledRequestQueue::SpooledRequestQueue(std::shared_ptr<common::queue::MemoryRequestQueue> queueIn,
                                         std::shared_ptr<ResultSpool> spoolIn, std::string hostIn,
                                         std::string tokenIn, ReplayPacing pacing,
                                         std::chrono::milliseconds spoolAfterIn)
    : queue(std::move(queueIn)),
      spool(std::move(spoolIn)),
      host(std::move(hostIn)),
      token(std::move(tokenIn)),
      spoolAfter(spoolAfterIn),
      shelf(std::make_shared<Shelf>()) {
  auto request = [host = host, token = token](const SpooledBatch& batch, std::shared_ptr<const std::string> body) {
    return NewUploadRequest(host, batch.team, token, std::move(body));
  };
  auto send = [q = queue](const common::ssl::Request& req) { return q->Send(req); };
  replay = std::make_shared<ReplayLoop>(spool, request, send, pacing);
  writer = std::jthread([this] { writeLoop(); });
}

SpooledRequestQueue::~SpooledRequestQueue() {
  stopWriter();
  replay->Stop();
}

void SpooledRequestQueue::stopWriter() {
  {
    std::lock_guard lock(shelf->mu);
    shelf->stopping = true;
    shelf->changed.notify_all();
  }
  if (writer.joinable()) writer.join();
}

std::string SpooledRequestQueue::uploadTeam(const common::ssl::Request& req) const {
  const std::string prefix = host + SpoolUploadPath("");
  if (req.method != "PUT" || !req.body || req.url.size() <= prefix.size() || req.url.compare(0, prefix.size(), prefix) != 0)
    return "";
  return req.url.substr(prefix.size());
}

common::utils::Error SpooledRequestQueue::Enqueue(common::ssl::Request req, int tries) {
  std::string team = tries == 0 ? uploadTeam(req) : "";
  if (team.empty()) return queue->Enqueue(std::move(req), tries);
  {
    std::unique_lock lock(shelf->mu);
    shelf->changed.wait(lock, [&] {
      return shelf->stopping || shelf->waiting.size() < common::queue::MemoryRequestQueue::kCapacity;
    });
    if (shelf->stopping) {
      lock.unlock();
      return queue->Enqueue(std::move(req), tries);  // after Shutdown: as without a spool
    }
  }
  auto slot = std::make_shared<Slot>();
  slot->team = std::move(team);
  slot->body = req.body;
  // In the spool's log before it leaves: from now on a kill of the process loses nothing.
  slot->logged = spool->LogFirstSend(slot->team, *slot->body);
  common::queue::ReportFn report = [shelf = shelf, spool = spool, replay = replay, slot](const Report& r) {
    reportFirstSend(*shelf, *spool, *replay, *slot, r);
  };
  const bool queued = queue->TryEnqueue(req, report);

  std::unique_lock lock(shelf->mu);
  slot->queued = queued;
  if (shelf->stopping) {  // Shutdown came in between and the writer is gone: as without a spool
    slot->state = Slot::State::Unspooled;
    lock.unlock();
    spool->FirstSendSettled(slot->logged);
    return queued ? common::utils::Error{} : queue->Enqueue(std::move(req), 0);
  }
  if (slot->state == Slot::State::Delivered) return {};  // acknowledged already
  if (!queued) slot->req = std::move(req);
  // A batch the queue cannot take, or whose send failed already, goes to disk at once.
  slot->due = queued && !slot->report ? Clock::now() + spoolAfter : Clock::now();
  slot->state = Slot::State::Waiting;
  Slot& placed = *slot;
  placed.at = shelf->waiting.insert(shelf->waiting.end(), std::move(slot));
  shelf->changed.notify_all();
  return {};
}

std::vector<std::shared_ptr<Slot>> SpooledRequestQueue::takeDue() {
  std::unique_lock lock(shelf->mu);
  std::vector<std::shared_ptr<Slot>> group;
  for (;;) {
    if (shelf->waiting.empty()) {
      if (shelf->stopping) return group;
      shelf->changed.wait(lock);
      continue;
    }
    // Names are given in the order of writing, and the replay goes by name: so a batch due early (its
    // send failed) takes every older batch along, and the spool keeps the order of the batches.
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    auto end = shelf->waiting.begin();
    for (auto it = shelf->waiting.begin(); it != shelf->waiting.end(); ++it) {
      if (shelf->stopping || (*it)->due <= now) end = std::next(it);
      else next = std::min(next, (*it)->due);
    }
    for (auto it = shelf->waiting.begin(); it != end;) {
      (*it)->state = Slot::State::Writing;
      group.push_back(std::move(*it));
      it = shelf->waiting.erase(it);
    }
    if (!group.empty()) {
      shelf->changed.notify_all();  // room for Enqueue
      return group;
    }
    shelf->changed.wait_until(lock, next);
  }
}

void SpooledRequestQueue::writeLoop() {
  for (;;) {
    std::vector<std::shared_ptr<Slot>> group = takeDue();
    if (group.empty()) return;  // stopping, and everything was written
    try {
      write(group);
    } catch (const std::exception& e) {
      log::Error("Result spool writer recovered from a fault: ", e.what());
    }
  }
}

void SpooledRequestQueue::write(const std::vector<std::shared_ptr<Slot>>& group) {
  std::vector<std::string> teams;
  std::vector<std::string_view> bodies;
  for (const auto& slot : group) {
    teams.push_back(slot->team);
    bodies.push_back(*slot->body);
  }
  auto names = spool->Add(teams, bodies);
  for (size_t i = 0; i < group.size(); ++i) {
    Slot& slot = *group[i];
    spool->FirstSendSettled(slot.logged);  // a file of its own now (or memory only, as it can be)
    std::unique_lock lock(shelf->mu);
    const bool queued = slot.queued;
    if (names[i].err) {
      slot.state = Slot::State::Unspooled;
      common::ssl::Request req = std::move(slot.req);
      lock.unlock();
      if (!queued) (void)queue->Enqueue(std::move(req), 0);  // from memory only; the spool logged why
      continue;
    }
    const std::string& name = names[i].value;
    slot.state = Slot::State::Written;
    slot.name = name;
    std::optional<Report> report = std::move(slot.report);
    lock.unlock();
    Metrics().CountSpooled();
    if (report) {
      settle(*spool, *replay, name, *report);
    } else if (!queued) {
      log::Debugf("Upload queue is full: batch %s waits in the result spool", name);
      spool->Park(name);
      replay->Wake();
    }
  }
}

common::utils::Error SpooledRequestQueue::Shutdown() {
  stopWriter();
  common::utils::Error err = queue->Shutdown();
  replay->Stop();
  spool->FlushMemory();  // a last chance for what the disk would not take so far
  if (const size_t lost = spool->ResultsInMemory())
    log::Errorf("Result spool %s cannot be written: %d results held in memory are lost with this stop",
                spool->Dir(), lost);
  if (const size_t left = spool->Count())
    log::Noticef("Result spool %s keeps %d batches for the next start", spool->Dir(), left);
  return err;
}

}  // namespace ostrel
