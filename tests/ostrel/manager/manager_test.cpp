// The manager's loop, back-off, orderly stop and statistics.
#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "ostrel/manager/manager_test_support.h"

using namespace managertest;
using testsupport::Reply;

TEST_F(ManagerFixture, BackOffGrowsWithFailuresAndResetsOnSuccess) {
  // Each reply comes late enough that the pass computes its pause before its own fetch has counted.
  for (int n = 0; n < 3; ++n) svc.QueueFetchReply(Reply{200, "", "application/json", 100ms});
  // Takes over once the three queued empty replies are used up, so the fourth fetch is the first
  // to succeed.
  svc.SetDefaultFetchReply(Reply{200, R"({"data":{"items":[]}})", "application/json", 100ms});
  std::vector<long> pauses;
  m->pauses.poll = [&](std::chrono::milliseconds d) {
    pauses.push_back(d.count());
    ostrel::ManagerTestPeer::FetchGroup(*m).Wait();  // this pass's fetch has counted before the next pause is computed
    // The signal goes in during the fifth pause, after enough passes to see the pause grow and
    // fall back.
    if (pauses.size() == 5) m->signalChannel->TryPush(15);
  };
  m->Start();
  // The pauses follow the failures counted so far: none gives 2500, one gives 3400, two and three
  // both give 12400. The fourth fetch succeeds, so the fifth pause is 2500 again.
  EXPECT_EQ(pauses, (std::vector<long>{2500, 3400, 12400, 12400, 2500}));
  EXPECT_EQ(m->StatusText(), "stopped");
  // Five passes, and one more whose pass noticed the signal.
  EXPECT_EQ(svc.Count("GET", "/sdk/ostrel/"), 6u);
}

TEST_F(ManagerFixture, SignalWhileIdleRunsTheWholeStop) {
  // Queued before Start, so the signal is already waiting when the loop first looks.
  m->signalChannel->TryPush(2);
  m->pauses.poll = [](std::chrono::milliseconds) { ADD_FAILURE() << "the signal is noticed before the first pause"; };
  m->Start();
  EXPECT_EQ(m->StatusText(), "stopped");
  auto order = Order();
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], "done:stopping");
  EXPECT_EQ(order.back(), "check");
  // The stop checks three times, and the line above shows that nothing is recorded after the last
  // check.
  EXPECT_EQ(std::count(order.begin(), order.end(), "check"), 3);
  const std::string all = cap.All();
  const char* steps[] = {"[NOTICE] Tessvale Remote Ostrel agent running...", "[INFO] Stopping Ostrel agent",
                         "[DEBUG] Finished all fetch calls to API", "[DEBUG] All workers finished",
                         "[INFO] Shutting down Tessvale Ostrel agent"};
  size_t at = 0;
  for (const char* step : steps) {
    // Searching from the previous match proves the order of the lines, not just their presence.
    auto found = all.find(step, at);
    ASSERT_NE(found, std::string::npos) << step;
    at = found;
  }
  // The pass's fetch was waited for, so nothing runs any more.
  EXPECT_EQ(ostrel::ManagerTestPeer::FetchGroup(*m).Count(), 0);
}

TEST_F(ManagerFixture, StopWaitsForFetchesAndWorkersBeforeTheBatcher) {
  // The delay of 300 ms leaves the fetch unanswered when the signal arrives.
  svc.QueueFetchReply(Reply{200, R"({"data":{"items":[{"step":1,"id":"slow"}]}})", "application/json", 300ms});
  m->pauses.poll = [&](std::chrono::milliseconds) {
    // Signalling before the request has reached the service could end the loop with no fetch to
    // wait for.
    ASSERT_TRUE(svc.WaitForRequests("GET", "/sdk/ostrel/", 1, 5s));
    m->signalChannel->TryPush(15);
  };
  auto done = std::async(std::launch::async, [&] { m->Start(); });
  // The slow fetch still hands out its item while the stop waits; then the stop waits for that worker.
  ASSERT_TRUE(gate.WaitStarted(1));
  ASSERT_TRUE(Eventually([&] { return m->StatusText() == "stopping"; }));
  // The worker is still held at the gate, so Start must not have returned.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  // None of the recorded stop steps may happen while a worker is running.
  EXPECT_TRUE(Order().empty());
  gate.Release();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Order().front(), "done:stopping");
  EXPECT_EQ(m->StatusText(), "stopped");
  EXPECT_EQ(m->WorkersCount(), 0);
}

TEST_F(ManagerFixture, PeekFetcherRunsUntilTheStop) {
  m->pauses.peekInterval = 5ms;
  m->pauses.poll = [&](std::chrono::milliseconds) {
    // Three peeks show that the fetcher repeats, not just that it ran once.
    EXPECT_TRUE(Eventually([&] {
      auto recs = svc.Requests("GET", "/sdk/ostrel/");
      return std::count_if(recs.begin(), recs.end(), [](auto& r) { return r.Param("mode") == "peek"; }) >= 3;
    }));
    m->signalChannel->TryPush(15);
  };
  m->Start();
  // Taken after Start has returned, when the peek fetcher must have ended.
  const size_t afterStop = svc.Count("GET", "/sdk/ostrel/");
  std::this_thread::sleep_for(30ms);  // several peek intervals: none may follow the stop
  EXPECT_EQ(svc.Count("GET", "/sdk/ostrel/"), afterStop);
}

TEST_F(ManagerFixture, StatsGroupsWorkersByBucket) {
  EXPECT_EQ(m->Stats(), R"({"total_workers":0})");

  // Three items share a bucket, one has its own, and the last has none and is counted under
  // uninitialized_workers.
  svc.QueueWorkItems({Item(1, "a", "bucket-1"), Item(1, "b", "bucket-1"), Item(1, "c", "bucket-1"),
                      Item(1, "d", "bucket-2"), Item(1, "e")});
  FetchOnce();
  ASSERT_TRUE(gate.WaitStarted(5));
  auto [stats, err] = common::utils::ParseJson(m->Stats());
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(stats["total_workers"], 5);
  EXPECT_EQ(stats["uninitialized_workers"], 1);
  EXPECT_EQ(stats["bucket-1"]["workers"], 3);
  ASSERT_EQ(stats["bucket-1"]["tests"].size(), 3u);
  EXPECT_EQ(stats["bucket-2"]["workers"], 1);
  const auto& entry = stats["bucket-2"]["tests"][0];
  // The length of a UUID in its usual text form with hyphens.
  EXPECT_EQ(entry["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(entry["finished"], false);
  // The longest duration that a signed 64-bit count of nanoseconds can hold; a worker that has not
  // finished reports it in place of a real time.
  EXPECT_EQ(entry["finished_at"], "2562047h47m16.854775807s");
  EXPECT_GE(entry["duration_seconds"].get<double>(), 0.0);
  EXPECT_TRUE(entry["duration"].is_string());
  // Compact, members in name order.
  const std::string text = m->Stats();
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_LT(text.find("\"bucket-1\""), text.find("\"total_workers\""));

  gate.Release();
  ASSERT_TRUE(Eventually([&] { return m->WorkersCount() == 0; }));
  // The bucket entries vanish with their workers, leaving the same text as before the first fetch.
  EXPECT_EQ(m->Stats(), R"({"total_workers":0})");
}

TEST(RunDuration, ZeroBeforeStart) {
  ostrel::Worker w;
  // An unset start time gives zero, not the time since the clock's epoch.
  EXPECT_EQ(ostrel::RunDuration(w).count(), 0);
  w.startTime = std::chrono::system_clock::now() - std::chrono::seconds(2);
  // An unfinished worker is measured up to now, and the clock moves on between the two lines,
  // hence the lower bound.
  EXPECT_GE(ostrel::RunDuration(w), std::chrono::seconds(2));
}

