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
#include "ostrel/manager/manager_test_peer.h"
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

class ManagerFixture;

// Records the manager's stop of the batcher in the fixture's order: "done:<manager status>" when told
// to stop, "check" for each wait, finished at the third.
class StopRecordingBatcher : public ostrel::Batcher {
 public:
  explicit StopRecordingBatcher(ManagerFixture& f) : f(f) {}
  void Batch(common::utils::Value) override {}
  void Stop() override;
  bool WaitFinished(std::chrono::milliseconds) override;

 private:
  ManagerFixture& f;
  int checks = 0;
};

class ManagerFixture : public ::testing::Test {
  friend class StopRecordingBatcher;

 protected:
  static void SetUpTestSuite() {
    common::log::SetupLog("DEBUG");
    common::ssl::ConfigureRootCA("", true);
    common::api::WithConfig({"secret-token", "ostreld-agent v1.22", 10, std::chrono::seconds(30)});
  }
  void SetUp() override {
    m = std::make_shared<ostrel::Manager>();
    m->signalChannel = std::make_shared<common::utils::SignalChannel>(1);
    m->settings.threads = 10;
    m->settings.agentId = "agent-1";
    m->settings.name = "lab one";
    m->settings.teamId = "team-1";
    m->settings.host = svc.BaseUrl();
    m->settings.connectionTimeout = 20;
    m->settings.disconnectTimeout = "5";
    m->settings.bypassSSL = true;
    m->settings.hostOs = "linux";
    m->settings.ipAddress = "10.0.0.1";
    m->settings.hostName = "host-a";
    m->settings.installDir = "/opt/agent";
    ostrel::ManagerTestPeer::SetRunWorker(
        *m, [this](ostrel::Worker& w, const common::utils::Value& item) { gate.Run(w, item); });
    m->pauses.peekInterval = 1h;  // peek fetches only where a test asks for them
    m->batcher = std::make_shared<StopRecordingBatcher>(*this);
  }
  void TearDown() override {
    gate.Release();
    ostrel::ManagerTestPeer::WorkersGroup(*m).Wait();  // monitors touch the manager until then
  }

  // One fetch on this thread, counted as the loop counts it.
  void FetchOnce(const std::string& mode = "pull") {
    ostrel::ManagerTestPeer::FetchGroup(*m).Add(1);
    ostrel::ManagerTestPeer::FetchWork(*m, mode);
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
};

inline void StopRecordingBatcher::Stop() {
  std::lock_guard lock(f.orderMu);
  f.order.push_back("done:" + f.m->StatusText());
}

inline bool StopRecordingBatcher::WaitFinished(std::chrono::milliseconds) {
  std::lock_guard lock(f.orderMu);
  f.order.push_back("check");
  return ++checks >= 3;
}

}  // namespace managertest
