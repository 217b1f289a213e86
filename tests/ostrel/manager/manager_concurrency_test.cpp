// Fetches, workers and statistics at the same time; meant to run under ThreadSanitizer too.
#include <atomic>
#include <thread>

#include "ostrel/manager/manager_test_support.h"

using namespace managertest;

TEST_F(ManagerFixture, FetchesWorkersAndStatsRunTogether) {
  // A high limit keeps the free-slot test from holding back fetches while earlier workers still
  // run.
  m->settings.threads = 1000;
  svc.SetDefaultFetchReply(testsupport::Reply{
      200, R"({"data":{"items":[{"step":1,"id":"a","bucket":"b1"},{"step":2,"id":"b","bucket":"b2"},{"step":3,"id":"c"}]}})"});
  // Workers end on their own, at once, so registration and unregistration interleave with everything.
  ostrel::ManagerTestPeer::SetRunWorker(*m, [](ostrel::Worker& w, const common::utils::Value& item) {
    {
      // The reader thread asks for statistics meanwhile, so the worker's fields are written under
      // its lock.
      std::lock_guard lock(w.mu);
      w.startTime = std::chrono::system_clock::now();
      if (item.contains("bucket")) w.BucketKey = item["bucket"].get<std::string>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard lock(w.mu);
      w.FinishedTime = std::chrono::system_clock::now();
    }
    // Set before the signal, because "done" takes the worker off the manager's count.
    w.Finished = true;
    w.FinishedSignal->Send("done");
  });
  m->pauses.peekInterval = std::chrono::milliseconds(2);
  std::atomic<int> passes{0};
  m->pauses.poll = [&](std::chrono::milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // Equality, not "at least", so the stop signal is pushed once, in the twentieth pass.
    if (++passes == 20) m->signalChannel->TryPush(15);
  };
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto [stats, err] = common::utils::ParseJson(m->Stats());
      EXPECT_FALSE(err);
      EXPECT_GE(m->WorkersCount(), 0);
      (void)m->StatusText();
    }
  });
  m->Start();
  // Start returns after the whole stop, so the reader has covered shutdown too.
  stop = true;
  reader.join();
  EXPECT_EQ(m->StatusText(), "stopped");
  EXPECT_EQ(m->WorkersCount(), 0);
  EXPECT_EQ(m->Stats(), R"({"total_workers":0})");
  // Peek fetches come on top of the passes, hence a lower bound.
  EXPECT_GE(svc.Count("GET", "/sdk/ostrel/"), 20u);
}
