#pragma once
// One test step: a Worker is created per work item, runs `process` on a thread of its own and signals
// "done" on FinishedSignal when the step has ended, however it ended.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/ssl/client.h"
#include "common/utils/handoff.h"
#include "common/utils/json.h"
#include "ostrel/batcher.h"

namespace cabinet {
class FileWorker;
}

namespace ostrel {

struct Worker {
  // Guards startTime, FinishedTime and BucketKey, which the statistics read from other threads.
  mutable std::mutex mu;
  std::string Id;
  std::chrono::system_clock::time_point startTime;
  std::string BucketKey;
  std::shared_ptr<common::utils::Handoff<common::utils::Value>> FinishedSignal =
      std::make_shared<common::utils::Handoff<common::utils::Value>>();
  std::string TeamId;
  std::string Region;
  std::string Host;
  std::shared_ptr<common::ssl::Client> Client;
  std::shared_ptr<common::ssl::TLSConfig> TLSConfig;
  std::shared_ptr<ostrel::Batcher> Batcher;
  std::atomic<bool> Finished{false};
  std::chrono::system_clock::time_point FinishedTime;
  std::string FileCabDir;
  std::string FileCacheDir;
  int64_t FileCacheSize = 0;
  std::shared_ptr<cabinet::FileWorker> FileCabWorker;
  bool DisableDnsLookup = false;
  std::string HttpVersionSupport;
  bool ForceH2c = false;
  bool IgnoreEnvProxy = false;
  bool UseSystemCertPool = false;
  std::optional<common::ssl::CertKeyPair> LocalClientCertKeyPair;

  // Runs the whole step for `item`; ends with recover(), which sends "done" on FinishedSignal.
  void process(const common::utils::Value& item);
};

}  // namespace ostrel
