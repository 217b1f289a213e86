// The manager's loop, back-off, orderly stop, statistics and the status server's answers.
#include <gmock/gmock.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "manager_test_support.h"
#include "ostrel/status_server.h"
#include "support/temp_dir.h"

using namespace managertest;
using testsupport::Reply;
using ::testing::HasSubstr;

// The pause depends on the replies counted so far: none gives 2500 ms, one failure 3400, two
// failures 12400 and three failures still 12400. The fourth fetch gets the default reply and
// succeeds, so the fifth pause is back at 2500.
TEST_F(ManagerFixture, BackOffGrowsWithFailuresAndResetsOnSuccess) {
  // Each reply comes late enough that the pass computes its pause before its own fetch has counted.
  for (int n = 0; n < 3; ++n) svc.QueueFetchReply(Reply{200, "", "application/json", 100ms});
  svc.SetDefaultFetchReply(Reply{200, R"({"data":{"items":[]}})", "application/json", 100ms});
  std::vector<long> pauses;
  // The hook takes the place of the pause itself, so the requested length is recorded and not
  // slept.
  m->pauses.poll = [&](std::chrono::milliseconds d) {
    pauses.push_back(d.count());
    m->FetchGroup().Wait();  // this pass's fetch has counted before the next pause is computed
    if (pauses.size() == 5) m->signalChannel->TryPush(15);
  };
  m->Start();
  EXPECT_EQ(pauses, (std::vector<long>{2500, 3400, 12400, 12400, 2500}));
  EXPECT_EQ(m->StatusText(), "stopped");
  // Five passes, and one more whose pass noticed the signal.
  EXPECT_EQ(svc.Count("GET", "/sdk/ostrel/"), 6u);
}

// The signal sits in the one-slot channel before Start is called, so the first pass finds it and
// the whole stop runs without a single pause.
TEST_F(ManagerFixture, SignalWhileIdleRunsTheWholeStop) {
  m->signalChannel->TryPush(2);
  m->pauses.poll = [](std::chrono::milliseconds) { ADD_FAILURE() << "the signal is noticed before the first pause"; };
  m->Start();
  EXPECT_EQ(m->StatusText(), "stopped");
  auto order = Order();
  ASSERT_GE(order.size(), 4u);
  // The batcher writes down the manager's status at the moment it is told to stop. It is still
  // "stopping", so "stopped" is set only after the batcher's turn.
  EXPECT_EQ(order[0], "done:stopping");
  EXPECT_EQ(order.back(), "check");
  // The recording batcher reports that it has finished at its third check, so exactly three show
  // that the manager keeps asking and then leaves off.
  EXPECT_EQ(std::count(order.begin(), order.end(), "check"), 3);
  const std::string all = cap.All();
  const char* steps[] = {"[NOTICE] Tessvale Remote Ostrel agent running...", "[INFO] Stopping Ostrel agent",
                         "[DEBUG] Finished all fetch calls to API", "[DEBUG] All workers finished",
                         "[INFO] Shutting down Tessvale Ostrel agent"};
  // Each search starts where the previous line was found, so the lines must come in this order,
  // though others may stand between them.
  size_t at = 0;
  for (const char* step : steps) {
    auto found = all.find(step, at);
    ASSERT_NE(found, std::string::npos) << step;
    at = found;
  }
  // The pass's fetch was waited for, so nothing runs any more.
  EXPECT_EQ(m->FetchGroup().Count(), 0);
}

// The order matters because a fetch in flight can still create a worker: fetches have to drain
// before workers, and the batcher is told last.
TEST_F(ManagerFixture, StopWaitsForFetchesAndWorkersBeforeTheBatcher) {
  svc.QueueFetchReply(Reply{200, R"({"data":{"items":[{"step":1,"id":"slow"}]}})", "application/json", 300ms});
  m->pauses.poll = [&](std::chrono::milliseconds) {
    // The request has reached the service before the signal is sent, and its reply is held back
    // for 300 ms, so the stop begins with a fetch in flight.
    ASSERT_TRUE(svc.WaitForRequests("GET", "/sdk/ostrel/", 1, 5s));
    m->signalChannel->TryPush(15);
  };
  // Start returns only when the stop is complete, so it needs its own thread while the test holds
  // the worker at the gate.
  auto done = std::async(std::launch::async, [&] { m->Start(); });
  // The slow fetch still hands out its item while the stop waits; then the stop waits for that worker.
  ASSERT_TRUE(gate.WaitStarted(1));
  ASSERT_TRUE(Eventually([&] { return m->StatusText() == "stopping"; }));
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  // While one worker is held, the batcher has seen neither the stop nor a check.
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
    // The loop is held in its pause until three peek requests have arrived, so they cannot come
    // from its own passes: the peek fetcher runs beside it.
    EXPECT_TRUE(Eventually([&] {
      auto recs = svc.Requests("GET", "/sdk/ostrel/");
      return std::count_if(recs.begin(), recs.end(), [](auto& r) { return r.Param("mode") == "peek"; }) >= 3;
    }));
    m->signalChannel->TryPush(15);
  };
  m->Start();
  const size_t afterStop = svc.Count("GET", "/sdk/ostrel/");
  std::this_thread::sleep_for(30ms);  // several peek intervals: none may follow the stop
  EXPECT_EQ(svc.Count("GET", "/sdk/ostrel/"), afterStop);
}

TEST_F(ManagerFixture, StatsGroupsWorkersByBucket) {
  EXPECT_EQ(m->Stats(), R"({"total_workers":0})");

  svc.QueueWorkItems({Item(1, "a", "bucket-1"), Item(1, "b", "bucket-1"), Item(1, "c", "bucket-1"),
                      Item(1, "d", "bucket-2"), Item(1, "e")});
  FetchOnce();
  // The gate sets a worker's BucketKey before it raises the started count, so after this wait all
  // five workers are in their final groups.
  ASSERT_TRUE(gate.WaitStarted(5));
  auto [stats, err] = common::utils::ParseJson(m->Stats());
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(stats["total_workers"], 5);
  // Item "e" has no bucket, so its worker's BucketKey is never filled in and it is counted here,
  // not under a bucket name.
  EXPECT_EQ(stats["uninitialized_workers"], 1);
  EXPECT_EQ(stats["bucket-1"]["workers"], 3);
  ASSERT_EQ(stats["bucket-1"]["tests"].size(), 3u);
  EXPECT_EQ(stats["bucket-2"]["workers"], 1);
  const auto& entry = stats["bucket-2"]["tests"][0];
  // The length is that of a UUID in text form, so this is not the item's own id, which is just
  // "d".
  EXPECT_EQ(entry["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(entry["finished"], false);
  // This is 2^63 - 1 nanoseconds written as hours, minutes and seconds, the value expected while a
  // worker has not finished.
  EXPECT_EQ(entry["finished_at"], "2562047h47m16.854775807s");
  EXPECT_GE(entry["duration_seconds"].get<double>(), 0.0);
  EXPECT_TRUE(entry["duration"].is_string());
  // Compact, members in name order.
  const std::string text = m->Stats();
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_LT(text.find("\"bucket-1\""), text.find("\"total_workers\""));

  gate.Release();
  ASSERT_TRUE(Eventually([&] { return m->WorkersCount() == 0; }));
  EXPECT_EQ(m->Stats(), R"({"total_workers":0})");
}

TEST(RunDuration, ZeroBeforeStart) {
  ostrel::Worker w;
  EXPECT_EQ(ostrel::RunDuration(w).count(), 0);
  // Only a lower bound can be checked, because the clock moves on between this line and the call.
  w.startTime = std::chrono::system_clock::now() - std::chrono::seconds(2);
  EXPECT_GE(ostrel::RunDuration(w), std::chrono::seconds(2));
}

namespace {

// The status handlers on a loop-back server at a free port.
struct StatusServer {
  // The port is bound before the thread starts, so it is known to Get at once. The wait for
  // is_running keeps a test from sending requests, or stopping the server, before it listens.
  StatusServer(std::shared_ptr<ostrel::Manager> m) {
    ostrel::registerStatusHandlers(server, "ostreld-agent v1.22", m);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    for (int n = 0; n < 5000 && !server.is_running(); ++n) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind return, which lets the join end. Destroying a std::thread that
  // is still joinable would terminate the process.
  ~StatusServer() {
    server.stop();
    thread.join();
  }
  httplib::Result Get(const std::string& path) {
    // A client for each call means that requests from the pause hook and from the test's own
    // thread share no connection.
    httplib::Client c("127.0.0.1", port);
    return c.Get(path);
  }
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

}  // namespace

TEST_F(ManagerFixture, HealthBeforeWhileRunningAndWhileStopping) {
  StatusServer status(m);
  auto before = status.Get("/healthcheck");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 500);
  EXPECT_EQ(before->body, "Ostrel is not running, is currently in 'unknown' state");

  svc.QueueWorkItems({Item(1, "a"), Item(1, "b"), Item(1, "c")});
  std::promise<void> checked;
  m->pauses.poll = [&](std::chrono::milliseconds) {
    // If the three workers have not started within the gate's five seconds, the hook returns
    // without a signal and the loop comes round to it again.
    if (!gate.WaitStarted(3)) return;
    auto running = status.Get("/healthcheck");
    ASSERT_TRUE(running);
    EXPECT_EQ(running->status, 200);
    EXPECT_EQ(running->body,
              "{ \"service\": \"ostreld\", \"healthcheck\": 1, \"version\": \"ostreld-agent v1.22\", \"workers\": 3 }\n");
    auto stats = status.Get("/stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->body, m->Stats() + "\n");
    m->signalChannel->TryPush(15);
  };
  auto done = std::async(std::launch::async, [&] { m->Start(); });
  // The three held workers keep the manager in "stopping" until the gate is released, so the
  // request below cannot miss that state.
  ASSERT_TRUE(Eventually([&] { return m->StatusText() == "stopping"; }));
  auto stopping = status.Get("/healthcheck");
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->status, 500);
  EXPECT_EQ(stopping->body, "Ostrel is not running, is currently in 'stopping' state");
  gate.Release();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(status.Get("/healthcheck")->body, "Ostrel is not running, is currently in 'stopped' state");
}

TEST_F(ManagerFixture, PathsMatchExactlyAndPprofNamesThreads) {
  StatusServer status(m);
  // A trailing slash, a longer path, the root and a mere prefix of "/healthcheck" must each miss
  // the handlers.
  for (const char* path : {"/stats/", "/pprof/x", "/", "/health"}) {
    auto r = status.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  svc.QueueWorkItems({Item(1, "a")});
  FetchOnce();
  ASSERT_TRUE(gate.WaitStarted(1));
  auto dump = status.Get("/pprof");
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->status, 200);
  EXPECT_THAT(dump->body, HasSubstr("\"worker-"));
  EXPECT_THAT(dump->body, HasSubstr("\"fake-service\""));
  EXPECT_THAT(dump->body, HasSubstr("(this dump)"));
  // Call stacks are there: held threads wait on their condition variables.
  EXPECT_THAT(dump->body, HasSubstr("pthread_cond_wait"));
  EXPECT_THAT(dump->body, HasSubstr("    #0 "));
}

TEST(StatusServerDeathTest, PortInUseIsFatal) {
  // In this style the child process runs the test again from its start and so opens a listening
  // socket of its own. Its port can differ from the parent's, which the [0-9]+ in the expected
  // message allows for.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A listening socket holds the port (a bound, idle one would let a reusing bind through).
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname has to read back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  auto m = std::make_shared<ostrel::Manager>();
  EXPECT_EXIT(ostrel::launchStatsServerAt("127.0.0.1", port, "v", m), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] listen tcp 127\\.0\\.0\\.1:[0-9]+: bind: Address already in use");
  close(fd);
}
