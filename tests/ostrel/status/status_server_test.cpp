// The status server's answers: health before, while and after running, exact paths, the thread dump, idle
// connections, and a port already in use.
#include <gmock/gmock.h>
#include <httplib.h>

#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "ostrel/manager/manager_test_support.h"
#include "ostrel/status/status_server.h"
#include "support/fake_service.h"
#include "support/loopback_listener.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace managertest;
using ::testing::HasSubstr;

namespace {

// The status server on the loop-back interface at a free port; stopped (without the fatal line of a
// server that ends on its own) when dropped.
struct StatusServer {
  StatusServer(std::shared_ptr<ostrel::Manager> m)
      : server(ostrel::launchStatsServerAt("127.0.0.1", 0, "ostreld-agent v1.22", std::move(m))),
        port(server->Port()) {}
  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    return c.Get(path);
  }
  std::unique_ptr<ostrel::OwnedServer> server;
  int port = 0;
};

// A client's TCP connection to the status server, closed when dropped.
struct Connection {
  explicit Connection(int port) : sock(testsupport::ConnectLoopback(port)), fd(sock.Get()), connected(bool(sock)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one keep-alive request and reads its whole answer (the handlers' answers carry a length).
  bool Exchange(const std::string& path) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    std::string got;
    for (int reads = 0; reads < 1000; ++reads) {
      const size_t head = got.find("\r\n\r\n");
      const size_t len = got.find("Content-Length: ");
      if (head != std::string::npos && len != std::string::npos &&
          got.size() >= head + 4 + std::stoul(got.substr(len + 16))) {
        return true;
      }
      if (!readable(5s)) return false;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  // True when the server closes the connection within `limit`.
  bool ClosedByServerWithin(std::chrono::milliseconds limit) {
    if (!readable(limit)) return false;
    char c;
    return recv(fd, &c, 1, 0) == 0;
  }

  const common::utils::UniqueFd sock;
  const int fd;
  const bool connected;

 private:
  bool readable(std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A listening socket holds the port (a bound, idle one would let a reusing bind through).
  const testsupport::LoopbackListener holder(1);
  const int port = holder.Port();
  auto m = std::make_shared<ostrel::Manager>();
  EXPECT_EXIT(ostrel::launchStatsServerAt("127.0.0.1", port, "v", m), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] listen tcp 127\\.0\\.0\\.1:[0-9]+: bind: address already in use");
}

// Idle keep-alive connections, some after a request and some that never sent one, hold no thread that a
// liveness probe needs; the server closes them after the keep-alive time.
TEST_F(ManagerFixture, IdleConnectionsNeverHoldUpTheHealthCheckAndAreClosed) {
  StatusServer status(m);
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<Connection>(status.port));
    ASSERT_TRUE(idle.back()->connected);
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->Exchange("/stats")) << i;
    }
  }
  for (int probe = 0; probe < 3; ++probe) {
    httplib::Client c("127.0.0.1", status.port);
    c.set_connection_timeout(1, 0);
    c.set_read_timeout(1, 0);
    auto r = c.Get("/healthcheck");
    ASSERT_TRUE(r) << "probe " << probe << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->body, "Ostrel is not running, is currently in 'unknown' state");
  }
  for (auto& conn : idle) EXPECT_TRUE(conn->ClosedByServerWithin(ostrel::kStatusKeepAlive + 3s));
}

// The owner's stop at the agent's orderly end: it waits at most the keep-alive time for idle connections
// (with and without a request) and closes them, joins the serving thread without the fatal line of a
// server that stopped on its own, and leaves the port free.
TEST_F(ManagerFixture, StopClosesIdleConnectionsJoinsAndFreesThePort) {
  StatusServer status(m);
  Connection served(status.port), silent(status.port);
  ASSERT_TRUE(served.connected && silent.connected);
  ASSERT_TRUE(served.Exchange("/stats"));
  auto stopped = std::async(std::launch::async, [&] { status.server->Stop(); });
  ASSERT_EQ(stopped.wait_for(ostrel::kStatusKeepAlive + 3s), std::future_status::ready);
  EXPECT_TRUE(served.ClosedByServerWithin(1s));
  EXPECT_TRUE(silent.ClosedByServerWithin(1s));
  EXPECT_FALSE(Connection(status.port).connected);
}

// A second agent with the status server on the port of the first ends with the listening error instead
// of sharing the port (and the probes) with the first.
TEST(StatusServerAgents, SecondAgentOnTheSamePortEndsWithTheListenError) {
  testsupport::FakeService svc;
  testsupport::TempDir dir;
  auto agent = [&](const std::string& name) {
    return std::vector<std::string>{OSTREL_BINARY, "--token=tok", "--team-id=team-1", "--agent-id=" + name,
                                    "--name=" + name, "--skip-configfile", "--debug", "--api-host=" + svc.BaseUrl(),
                                    "--file-cache-dir=" + dir.File("cache"), "-l", dir.File(name + ".log")};
  };
  testsupport::Process first(agent("first"));
  const bool firstServes = Eventually(
      [&] {
        httplib::Client c("127.0.0.1", ostrel::kStatusServerPort);
        c.set_connection_timeout(1, 0);
        auto r = c.Get("/healthcheck");
        return r && r->status == 200 && r->body.find("\"ostreld-agent v1.22\"") != std::string::npos;
      },
      15s);
  if (!firstServes) {
    const std::string log = testsupport::ReadFile(dir.File("first.log"));
    if (log.find("address already in use") != std::string::npos) GTEST_SKIP() << "port 5019 is held by another program";
    FAIL() << log;
  }
  auto second = testsupport::RunProcess(agent("second"), 20s);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_THAT(second.err + testsupport::ReadFile(dir.File("second.log")),
              HasSubstr("[FATAL] listen tcp :5019: bind: address already in use\n"));

  first.Signal(SIGTERM);
  auto r = first.Wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}
