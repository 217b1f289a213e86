#pragma once
// Shared fixture of the manager tests: a manager pointed at the fake service, workers that stay
// registered until the test releases them, and a thread-safe log capture.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/api/api.h"
#include "common/log/log.h"
#include "ostrel/manager/manager.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/log_capture.h"

namespace managertest {

using testsupport::Eventually;
using testsupport::LogCapture;

using namespace std::chrono_literals;

// Workers run until Release (or the gate's end); the test can see how many have started.
class WorkerGate {
 public:
  ~WorkerGate() { Release(); }
  void Run(ostrel::Worker& w, const common::utils::Value& item) {
    {
      std::lock_guard lock(w.mu);
      w.startTime = std::chrono::system_clock::now();
      if (item.contains("bucket")) w.BucketKey = item["bucket"].get<std::string>();
    }
    std::unique_lock lock(mu);
    ++started;
    items.push_back(item);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    lock.unlock();
    {
      std::lock_guard wl(w.mu);
      w.FinishedTime = std::chrono::system_clock::now();
    }
    w.Finished = true;
    w.FinishedSignal->Send("done");
  }
  void Release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitStarted(int n, std::chrono::milliseconds d = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return started >= n; });
  }
  int Started() {
    std::lock_guard lock(mu);
    return started;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  std::vector<common::utils::Value> items;
};

inline common::utils::Value Item(double step, const std::string& id, const std::string& bucket = "") {
  common::utils::Value v = {{"step", step}, {"id", id}};
  if (!bucket.empty()) v["bucket"] = bucket;
  return v;
}

class ManagerFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::log::SetupLog("DEBUG");
    common::ssl::ConfigureRootCA("", true);
    common::api::WithConfig({"secret-token", "ostreld-agent v1.22", 10, std::chrono::seconds(30)});
  }
  void SetUp() override {
    m = std::make_shared<ostrel::Manager>();
    m->signalChannel = std::make_shared<common::utils::SignalChannel>(1);
    m->threads = 10;
    m->agentId = "agent-1";
    m->name = "lab one";
    m->teamId = "team-1";
    m->host = svc.BaseUrl();
    m->connectionTimeout = 20;
    m->disconnectTimeout = "5";
    m->bypassSSL = true;
    m->hostOs = "linux";
    m->ipAddress = "10.0.0.1";
    m->hostName = "host-a";
    m->installDir = "/opt/agent";
    m->runWorker = [this](ostrel::Worker& w, const common::utils::Value& item) { gate.Run(w, item); };
    m->pauses.peekInterval = 1h;  // peek fetches only where a test asks for them
    m->pauses.batcherCheck = 1ms;
    m->batcherStop.signalDone = [this] {
      std::lock_guard lock(orderMu);
      order.push_back("done:" + m->StatusText());
    };
    m->batcherStop.finished = [this] {
      std::lock_guard lock(orderMu);
      order.push_back("check");
      return ++finishedChecks >= 3;
    };
  }
  void TearDown() override {
    gate.Release();
    m->WorkersGroup().Wait();  // monitors touch the manager until then
  }

  // One fetch on this thread, counted as the loop counts it.
  void FetchOnce(const std::string& mode = "pull") {
    m->FetchGroup().Add(1);
    m->fetchWork(mode);
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(orderMu);
    return order;
  }

  testsupport::FakeService svc;
  LogCapture cap{nullptr};
  WorkerGate gate;
  std::shared_ptr<ostrel::Manager> m;
  std::mutex orderMu;
  std::vector<std::string> order;
  int finishedChecks = 0;
};

}  // namespace managertest
