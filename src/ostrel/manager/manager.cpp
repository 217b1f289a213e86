#include "ostrel/manager/manager.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/log/log.h"
#include "common/utils/thread_name.h"

namespace ostrel {

namespace log = common::log;

std::string StatusName(ManagerStatus s) {
  switch (s) {
    case ManagerStatus::Running:
      return "running";
    case ManagerStatus::Stopping:
      return "stopping";
    case ManagerStatus::Stopped:
      return "stopped";
    case ManagerStatus::Unset:
      break;
  }
  return "";
}

Manager::Manager() {
  pauses.poll = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

Manager::~Manager() = default;

void Manager::setStatus(ManagerStatus s) {
  // Changing the status under the write lock makes it atomic with the peek fetcher's test-and-count.
  std::unique_lock lock(mu);
  status.store(s);
}

bool Manager::beginFetch() {
  std::shared_lock lock(mu);
  if (status.load() != ManagerStatus::Running) return false;
  fetchGroup.Add(1);
  return true;
}

bool Manager::waitStopping(std::chrono::milliseconds d) {
  std::unique_lock lock(wakeMu);
  return wake.wait_for(lock, d, [&] { return stopping; });
}

std::chrono::milliseconds Manager::pollPause() const {
  int32_t errors = fetchErrors.load();
  // 10^(errors+2) passes 10000 from two failures on; stop multiplying there so nothing overflows.
  int64_t backoff = 100;
  for (int32_t n = 0; n < errors && backoff < 10000; ++n) backoff *= 10;
  return std::chrono::milliseconds(std::min<int64_t>(10000, backoff) + 2400);
}

void Manager::Start() {
  setStatus(ManagerStatus::Running);
  {
    std::unique_lock lock(mu);
    workers.clear();
  }
  workersCount.store(0);
  {
    std::lock_guard lock(wakeMu);
    stopping = false;
  }
  log::Notice("Tessvale Remote Ostrel agent running...");
  loopThread.store(static_cast<pid_t>(gettid()));

  peekFetcher = std::jthread([this] {
    common::utils::NameThisThread("peek-fetcher");
    peekLoop();
  });

  while (true) {
    fetchGroup.Add(1);  // before the thread exists, so the stop's wait counts it
    try {
      std::thread([this] {
        common::utils::NameThisThread("pull-fetch");
        fetchWork("pull");
      }).detach();
    } catch (const std::system_error& e) {
      fetchGroup.Done();
      log::Error("Unable to start fetch: ", e.what());
    }
    const auto pause = pollPause();
    // A signal is noticed only between passes; only the first one is ever taken.
    if (signalChannel && signalChannel->TryPop()) break;
    pauses.poll(pause);
  }

  stopWorkers();
  peekFetcher.join();
  log::Info("Shutting down Tessvale Ostrel agent");
}

void Manager::peekLoop() {
  while (true) {
    if (waitStopping(pauses.peekInterval)) return;
    if (!beginFetch()) return;
    fetchWork("peek");  // on this thread, so peek fetches never overlap
  }
}

void Manager::stopWorkers() {
  log::Info("Stopping Ostrel agent");
  setStatus(ManagerStatus::Stopping);
  {
    std::lock_guard lock(wakeMu);
    stopping = true;
  }
  wake.notify_all();
  // A silent, stalled or trickling service must not hold the stop: every exchange with it ends by the
  // service's deadline, and what has not gone up by then stays on disk for the next start.
  const auto serviceDeadline = std::chrono::steady_clock::now() + pauses.serviceGrace;
  common::ssl::BeginServiceStop(serviceDeadline);

  fetchGroup.Wait();
  log::Debug("Finished all fetch calls to API");
  workersGroup.Wait();
  log::Debug("All workers finished");
  // Steps against slow targets may end after that deadline: their results still get a try.
  const auto lateDeadline = std::chrono::steady_clock::now() + pauses.lateResultsGrace;
  if (lateDeadline > serviceDeadline) common::ssl::BeginServiceStop(lateDeadline);

  if (batcher) {
    batcher->Stop();
    // Every result the workers handed over goes up (or is given up by the upload queue) before the
    // agent ends, however long the service takes.
    while (!batcher->WaitFinished(std::chrono::minutes(1))) {
    }
  }
  setStatus(ManagerStatus::Stopped);
}

}  // namespace ostrel
