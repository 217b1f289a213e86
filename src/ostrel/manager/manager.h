#pragma once
// The agent's scheduler: polls the service for work ("pull" on every pass of the main loop, "peek" from
// a thread of its own every 3 seconds), runs one Worker per work item and stops in order on a signal.
//
// Start-up fills in the public fields, then calls Start() on the main thread; Start returns after the
// orderly stop. Stats/WorkersCount/StatusText are read by the status server from its own threads.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/ssl/client.h"
#include "common/utils/json.h"
#include "common/utils/signals.h"
#include "common/utils/wait_group.h"
#include "ostrel/batcher/batcher.h"
#include "ostrel/manager/manager_status.h"
#include "ostrel/manager/thread_cache.h"
#include "ostrel/worker/worker.h"

namespace ostrel {

// What start-up decides for the manager, handed over whole before Start.
struct ManagerSettings {
  int64_t threads = 0;
  std::string agentId;
  std::string name;
  std::string teamId;
  std::string host;  // the service's API base URL
  int64_t connectionTimeout = 0;
  std::string disconnectTimeout;
  std::string fileCacheDir;
  int64_t fileCacheSize = 0;
  bool bypassSSL = false;
  bool ignoreEnvProxy = false;
  std::string hostOs;
  std::string ipAddress;
  std::string hostName;
  std::string installDir;
  bool disableDnsLookup = false;
  bool forceH2c = false;
  bool useSystemCertPool = false;
  std::optional<common::ssl::CertKeyPair> localClientCertKeyPair;
};

// The manager's waits, replaceable so that tests can shorten or record them. Each returns early when
// the manager starts to stop (the stop wakes it), which never changes what is fetched.
struct ManagerPauses {
  // The pause after each pass of the main loop (2.5 s, 3.4 s or 12.4 s).
  std::function<void(std::chrono::milliseconds)> poll;
  // Time between two peek fetches.
  std::chrono::milliseconds peekInterval{3000};
  // How long after the signal the service still gets: then every fetch, upload and replay still in
  // flight is abandoned, and what is not delivered stays in the result spool (or, with the spool off,
  // is counted in the log). The rest of kStopBound is for writing that and ending.
  std::chrono::milliseconds serviceGrace{20000};
  // The service's time for the results of steps that end later than serviceGrace (slow targets).
  std::chrono::milliseconds lateResultsGrace{5000};
};

// An orderly stop ends within this bound of the signal whatever the service does, as long as the steps
// running at the signal end within serviceGrace (their targets' time-outs decide that, not the service).
inline constexpr std::chrono::seconds kStopBound{30};

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // --- Set by start-up before Start ---
  ManagerSettings settings;
  std::shared_ptr<common::utils::SignalChannel> signalChannel;  // room for one signal
  // Takes every worker's result items; the orderly stop stops it and waits until it has finished.
  std::shared_ptr<ostrel::Batcher> batcher;
  ManagerPauses pauses;  // defaults: real time

  // Runs the polling loop until a signal arrives on signalChannel, then stops in order and returns.
  void Start();

  // Compact, sorted JSON summary of the registered workers. Any thread.
  std::string Stats() const;
  // Registered, unfinished workers (atomic read). Any thread.
  int32_t WorkersCount() const { return workersCount.load(); }
  // Consecutive failed fetches (atomic read). Any thread.
  int32_t FetchErrors() const { return fetchErrors.load(); }
  ManagerStatus Status() const { return status.load(); }
  // The thread that runs Start's loop (start-up's main thread), for thread dumps; 0 before Start. Any thread.
  pid_t LoopThread() const { return loopThread.load(); }
  std::string StatusText() const { return StatusName(status.load()); }

 private:
  // Tests and benchmarks drive the steps below one at a time (tests/ostrel/manager/manager_test_peer.h).
  friend class ManagerTestPeer;

  // How a started worker runs its item (default: worker.process(item)).
  std::function<void(Worker& worker, const common::utils::Value& item)> runWorker;

  // One fetch; the caller has raised fetchGroup by one, fetchWork lowers it on every way out.
  void fetchWork(const std::string& mode);
  // The items of a fetched batch (`data`.`items`, inside `data`); an error text when the batch is malformed.
  common::utils::Result<common::utils::Value*> acknowledgeBatch(common::utils::Value& data);
  // A new registered worker, monitored. Any fetch thread.
  std::shared_ptr<Worker> createWorker();
  // Runs worker->process(item) on a worker thread (a reused one when one is idle); true when every
  // thread allowed is busy and the item waits for the first one to finish.
  bool startWorker(const std::shared_ptr<Worker>& worker, common::utils::Value item);
  // Unregisters the worker when it sends "done". The worker's own Send does it, so monitoring needs no
  // thread of its own.
  void monitorWorker(const std::shared_ptr<Worker>& worker);
  // The orderly stop: "stopping", wait for fetches, then workers, stop the batcher, wait until it has
  // finished, "stopped".
  void stopWorkers();
  // The fetch URL for `mode` (query keys sorted, form-encoded).
  std::string fetchUrl(const std::string& mode) const;
  // min(10000, 10^(fetchErrors+2)) + 2400 ms.
  std::chrono::milliseconds pollPause() const;
  // Raises fetchGroup unless the stop has begun; false once the status is no longer "running".
  bool beginFetch();

  void peekLoop();
  void setStatus(ManagerStatus s);
  bool waitStopping(std::chrono::milliseconds d);  // true when the stop began during the wait

  mutable std::shared_mutex mu;  // guards workers; taken for writing to change status
  std::map<std::string, std::shared_ptr<Worker>> workers;  // guarded by mu
  common::utils::WaitGroup workersGroup;
  std::atomic<int32_t> workersCount{0};
  common::utils::WaitGroup fetchGroup;
  std::atomic<int32_t> fetchErrors{0};
  std::atomic<ManagerStatus> status{ManagerStatus::Unset};

  std::mutex wakeMu;  // wakes the pauses when the stop begins
  std::condition_variable wake;
  bool stopping = false;  // guarded by wakeMu

  std::atomic<pid_t> loopThread{0};  // set by Start

  // Last, so they are destroyed first: their threads use the members above until they have left. The
  // peek fetcher starts workers on workerThreads, so it goes before them.
  ThreadCache workerThreads;
  std::jthread peekFetcher;  // Start's; joined when Start returns
};

// Time since the worker's start, zero when it has not started.
std::chrono::nanoseconds RunDuration(const Worker& worker);

}  // namespace ostrel
