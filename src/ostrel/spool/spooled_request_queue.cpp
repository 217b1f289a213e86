#include "ostrel/spool/spooled_request_queue.h"

#include <exception>

#include "common/log/log.h"
#include "ostrel/batcher/local_batcher.h"
#include "ostrel/metrics/agent_metrics.h"
#include "ostrel/spool/spool_name.h"

namespace ostrel {

namespace log = common::log;
using common::queue::Outcome;
using common::queue::Report;

SpooledRequestQueue::SpooledRequestQueue(std::shared_ptr<common::queue::MemoryRequestQueue> queueIn,
                                         std::shared_ptr<ResultSpool> spoolIn, std::string hostIn,
                                         std::string tokenIn, ReplayPacing pacing)
    : queue(std::move(queueIn)), spool(std::move(spoolIn)), host(std::move(hostIn)), token(std::move(tokenIn)) {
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
    std::lock_guard lock(mu);
    stopping = true;
    changed.notify_all();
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
  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return stopping || pending.size() < common::queue::MemoryRequestQueue::kCapacity; });
  if (stopping) {
    lock.unlock();
    return queue->Enqueue(std::move(req), tries);  // after Shutdown: as without a spool
  }
  pending.push_back(Pending{std::move(team), std::move(req)});
  changed.notify_all();
  return {};
}

void SpooledRequestQueue::writeLoop() {
  for (;;) {
    std::vector<Pending> group;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return stopping || !pending.empty(); });
      if (pending.empty()) return;  // stopping, and everything was written
      group.swap(pending);
      changed.notify_all();
    }
    try {
      handOver(std::move(group));
    } catch (const std::exception& e) {
      log::Error("Result spool writer recovered from a fault: ", e.what());
    }
  }
}

void SpooledRequestQueue::handOver(std::vector<Pending> group) {
  std::vector<std::string> teams;
  std::vector<std::string_view> bodies;
  for (const auto& p : group) {
    teams.push_back(p.team);
    bodies.push_back(*p.req.body);
  }
  auto names = spool->Add(teams, bodies);
  for (size_t i = 0; i < group.size(); ++i) {
    common::ssl::Request& req = group[i].req;
    if (names[i].err) {
      (void)queue->Enqueue(std::move(req), 0);  // from memory only; the spool logged why
      continue;
    }
    const std::string& name = names[i].value;
    Metrics().CountSpooled();
    common::queue::ReportFn report = reportFor(name);
    if (!queue->TryEnqueue(req, report)) {
      log::Debugf("Upload queue is full: batch %s waits in the result spool", name);
      spool->Park(name);
      replay->Wake();
    }
  }
}

common::queue::ReportFn SpooledRequestQueue::reportFor(const std::string& name) {
  return [spool = spool, replay = replay, name](const Report& r) {
    const bool ok = r.outcome == Outcome::Delivered && r.statusCode >= 200 && r.statusCode < 300;
    const bool final = r.outcome == Outcome::Refused && r.statusCode != 408 && r.statusCode != 429;
    if (ok) {
      spool->Delivered(name);
      replay->ServiceAnswered();
    } else if (final) {
      spool->Refused(name, r.statusCode, r.body);
    } else {
      log::Infof("Result batch %s was not delivered (%s); it stays in the result spool and is sent again later", name,
                 r.statusCode ? log::Format("status %d", r.statusCode) : std::string("no reply"));
      spool->Park(name);
      replay->Wake();
    }
  };
}

common::utils::Error SpooledRequestQueue::Shutdown() {
  stopWriter();
  common::utils::Error err = queue->Shutdown();
  replay->Stop();
  if (const size_t left = spool->Count())
    log::Noticef("Result spool %s keeps %d batches for the next start", spool->Dir(), left);
  return err;
}

}  // namespace ostrel
