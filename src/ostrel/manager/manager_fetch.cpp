// One request to the service for work, and the start of a worker per item of its reply.
#include <algorithm>
#include <system_error>

#include "common/api/api.h"
#include "common/log/log.h"
#include "common/utils/thread_name.h"
#include "common/utils/url.h"
#include "ostrel/manager/manager.h"
#include "ostrel/metrics/agent_metrics.h"

namespace ostrel {

namespace log = common::log;
using common::utils::Value;

namespace {

// The deepest work item that is run. Its result item nests it a few levels further and the batch one
// more, all well within what the encoder walks; real items stay within a dozen levels.
constexpr size_t kMaxItemDepth = common::utils::kMaxJsonDepth / 2;

// The most steps that run at once: well above any batch the service sends for the free slots the agent
// reports, so only a reply far larger than asked for waits; the rest of such a batch waits for threads.
int stepBound(int64_t threads) { return static_cast<int>(std::clamp<int64_t>(4 * threads, 100, 100000)); }

}  // namespace

std::string Manager::fetchUrl(const std::string& mode) const {
  // Keys go out sorted, each with one value; the team id goes into the path as it is.
  common::utils::Values query{
      {"agent_id", {settings.agentId}},
      {"disconnect_timeout", {settings.disconnectTimeout}},
      {"host_os", {settings.hostOs}},
      {"hostname", {settings.hostName}},
      {"install_dir", {settings.installDir}},
      {"ip_address", {settings.ipAddress}},
      {"mode", {mode}},
      {"name", {settings.name}},
      {"timeout", {std::to_string(settings.connectionTimeout)}},
  };
  return settings.host + "/sdk/ostrel/" + settings.teamId + "?" + common::utils::EncodeValues(query);
}

common::utils::Result<Value*> Manager::acknowledgeBatch(Value& data) {
  if (!data.is_object()) return {nullptr, common::utils::OtherError("batch data is " + common::utils::JsonKindText(data) + ", not an object")};
  auto it = data.find("items");
  if (it == data.end()) return {nullptr, common::utils::OtherError("batch data has no items")};
  if (!it->is_array()) return {nullptr, common::utils::OtherError("batch items is " + common::utils::JsonKindText(*it) + ", not a list")};
  return {&*it, {}};
}

void Manager::fetchWork(const std::string& mode) {
  common::utils::DoneOnExit out{fetchGroup};
  try {
    size_t registered;
    {
      std::shared_lock lock(mu);
      registered = workers.size();
    }
    if (settings.threads - static_cast<int64_t>(registered) < 1) {
      log::Error("No open slots for work");
      return;
    }

    auto r = common::api::MakeTessvaleApiRequest(fetchUrl(mode), "GET", "", settings.bypassSSL);
    Value* data = nullptr;
    if (!r.err && r.reply) {
      auto it = r.reply->find("data");
      if (it != r.reply->end() && !it->is_null()) data = &*it;
    }
    if (data == nullptr) {
      // A reply the API client refused has been logged by it already.
      if (r.err && !r.refused) {
        log::Warn("Unable to retrieve ostrel work: ", r.err);
      } else if (!r.err && r.reply) {
        log::Warn("Unable to retrieve ostrel work: reply without data");
      }
      Metrics().CountFetch(r.tooLarge  ? FetchResult::TooLarge
                           : r.refused ? FetchResult::Refused
                           : r.err     ? FetchResult::Failure
                                       : FetchResult::Malformed);
      fetchErrors.fetch_add(1);
      return;
    }

    auto [items, batchErr] = acknowledgeBatch(*data);
    if (batchErr) {
      // A batch the agent cannot read counts as a failed fetch, so the service is asked again later.
      log::Warn("Unable to retrieve ostrel work: malformed batch: ", batchErr);
      Metrics().CountFetch(FetchResult::Malformed);
      fetchErrors.fetch_add(1);
      return;
    }

    Metrics().CountFetch(FetchResult::Success);
    size_t index = 0;
    size_t waiting = 0;
    // Items are moved out of the reply into their workers: a large batch is never held twice.
    for (Value& item : *items) {
      ++index;
      // A bad item is skipped on its own; the rest of the batch still runs.
      if (!item.is_object()) {
        log::Warnf("Skipping work item %d of the batch: it is %s, not an object", index, common::utils::JsonKindText(item));
        continue;
      }
      auto step = item.find("step");
      auto id = item.find("id");
      if (step == item.end() || !step->is_number()) {
        log::Warnf("Skipping work item %d of the batch: step is %s, not a number", index,
                   step == item.end() ? std::string("missing") : common::utils::JsonKindText(*step));
        continue;
      }
      if (id == item.end() || !id->is_string()) {
        log::Warnf("Skipping work item %d of the batch: id is %s, not a text", index,
                   id == item.end() ? std::string("missing") : common::utils::JsonKindText(*id));
        continue;
      }
      if (common::utils::JsonDeeperThan(item, kMaxItemDepth)) {
        log::Warnf("Skipping work item %d of the batch: it is nested deeper than %d levels", index, kMaxItemDepth);
        continue;
      }
      auto worker = createWorker();
      log::Noticef("Executing step %.f for test '%s'", log::Field("step", step->get<double>()),
                   log::Field("test_id", id->get<std::string>()));
      if (startWorker(worker, std::move(item))) ++waiting;
    }
    if (waiting > 0) {
      log::Warnf("%d steps of this batch wait for a free worker thread: at most %d steps run at once", waiting,
                 stepBound(settings.threads));
    }
    fetchErrors.store(0);
  } catch (const std::exception& e) {
    log::Error("Recovered from error in fetch: ", e.what());
  }
}

bool Manager::startWorker(const std::shared_ptr<Worker>& worker, Value item) {
  auto run = runWorker;
  try {
    return workerThreads.Run([worker, item = std::move(item), run]() mutable {
      common::utils::NameThisThread("worker-" + worker->Id.substr(0, 8));
      try {
        if (run) {
          run(*worker, item);
        } else {
          worker->process(std::move(item));
        }
      } catch (const std::exception& e) {
        log::Error("Recovered from error in worker: ", e.what());
      }
    }, stepBound(settings.threads));
  } catch (const std::system_error& e) {
    // The worker is registered already: without its "done" its slot and the stop would wait for ever.
    log::Error("Unable to start worker: ", e.what());
    worker->FinishedSignal->Send("done");
  }
  return false;
}

}  // namespace ostrel
