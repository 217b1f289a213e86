// The worker table: registration, the monitor that unregisters a finished worker, and the statistics.
#include "cabinet/file_worker.h"
#include "common/log/log.h"
#include "common/utils/utils.h"
#include "ostrel/manager/manager.h"

namespace ostrel {

namespace log = common::log;
using common::utils::Value;

std::chrono::nanoseconds RunDuration(const Worker& worker) {
  std::chrono::system_clock::time_point start;
  {
    std::lock_guard lock(worker.mu);
    start = worker.startTime;
  }
  if (start == std::chrono::system_clock::time_point{}) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start);
}

std::shared_ptr<Worker> Manager::createWorker() {
  auto worker = std::make_shared<Worker>();
  worker->Id = common::utils::UUID();
  worker->Host = settings.host;
  worker->TeamId = settings.teamId;
  worker->Batcher = batcher;
  // With no capture directory the file worker refuses every file part offered to it.
  worker->FileCabWorker = cabinet::NewFileWorker("ostrel", "");
  worker->FileCacheDir = settings.fileCacheDir;
  worker->FileCacheSize = settings.fileCacheSize;
  worker->DisableDnsLookup = settings.disableDnsLookup;
  worker->ForceH2c = settings.forceH2c;
  worker->IgnoreEnvProxy = settings.ignoreEnvProxy;
  worker->UseSystemCertPool = settings.useSystemCertPool;
  worker->LocalClientCertKeyPair = settings.localClientCertKeyPair;

  // Registered before it is returned, so the next fetch's free-slot test and the stop's wait see it.
  {
    std::unique_lock lock(mu);
    workers[worker->Id] = worker;
  }
  workersGroup.Add(1);
  workersCount.fetch_add(1);
  monitorWorker(worker);
  return worker;
}

void Manager::monitorWorker(const std::shared_ptr<Worker>& worker) {
  // The id, not the worker: the worker owns its signal, which would then own the worker.
  worker->FinishedSignal->ReceiveWith([this, id = worker->Id](const Value&) {
    // Out of the table first and out of the wait group last: once the stop's wait returns, nothing
    // here touches the manager any more.
    {
      std::unique_lock lock(mu);
      // A second "done" from a faulty worker must not free a slot twice.
      if (workers.erase(id) == 0) return;
    }
    workersCount.fetch_sub(1);
    workersGroup.Done();
  });
}

std::string Manager::Stats() const {
  Value summary = Value::object();
  size_t total = 0;
  int uninitialized = 0;
  const auto now = std::chrono::system_clock::now();
  {
    std::shared_lock lock(mu);
    total = workers.size();
    for (const auto& [id, worker] : workers) {
      std::string bucket;
      std::chrono::system_clock::time_point finishedTime;
      {
        std::lock_guard wlock(worker->mu);
        bucket = worker->BucketKey;
        finishedTime = worker->FinishedTime;
      }
      if (bucket.empty()) {
        ++uninitialized;
        continue;
      }
      const auto run = RunDuration(*worker);
      // An unfinished worker has no finish time: the time since "never" saturates at the largest duration.
      const auto finishedAt = finishedTime == std::chrono::system_clock::time_point{}
                                  ? std::chrono::nanoseconds::max()
                                  : std::chrono::duration_cast<std::chrono::nanoseconds>(now - finishedTime);
      Value entry = {
          {"id", worker->Id},
          {"duration_seconds", std::chrono::duration<double>(run).count()},
          {"duration", common::utils::DurationText(run)},
          {"finished", worker->Finished.load()},
          {"finished_at", common::utils::DurationText(finishedAt)},
      };
      Value& group = summary[bucket];
      if (group.is_null()) group = {{"workers", 0.0}, {"tests", Value::array()}};
      group["tests"].push_back(std::move(entry));
      group["workers"] = static_cast<double>(group["tests"].size());
    }
  }
  summary["total_workers"] = static_cast<double>(total);
  if (uninitialized > 0) summary["uninitialized_workers"] = static_cast<double>(uninitialized);
  auto [text, err] = common::utils::EncodeJson(summary);
  if (err) log::Error("Unable to encode worker statistics: ", err);
  return text;
}

}  // namespace ostrel
