// The metrics server in process on a loopback port: its three endpoints, a bind failure, and a stop
// while a scraper keeps its connection and scrapes go on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "ostrel/metrics/exposition.h"
#include "ostrel/metrics_server/metrics_server.h"

using namespace std::chrono_literals;
using namespace ostrel;

namespace {

std::unique_ptr<MetricsServer> startOnLoopback() {
  MetricsSources sources;
  sources.version = "1.22";
  sources.revision = "abc123";
  auto [server, err] = MetricsServer::Bind({"127.0.0.1", 0});
  EXPECT_FALSE(err) << err.text;
  if (server) server->Serve(std::move(sources));
  return std::move(server);
}

}  // namespace

TEST(MetricsServer, ServesMetricsAndProbes) {
  auto server = startOnLoopback();
  ASSERT_TRUE(server);
  ASSERT_GT(server->Port(), 0);
  httplib::Client c("127.0.0.1", server->Port());

  auto metrics = c.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), kExpositionContentType);
  EXPECT_NE(metrics->body.find("ostrel_build_info{version=\"1.22\",revision=\"abc123\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("\nprocess_open_fds "), std::string::npos) << metrics->body;

  auto healthz = c.Get("/healthz");
  ASSERT_TRUE(healthz);
  EXPECT_EQ(healthz->status, 200);
  EXPECT_EQ(healthz->body, "ok\n");

  auto readyz = c.Get("/readyz");  // no manager yet: still starting
  ASSERT_TRUE(readyz);
  EXPECT_EQ(readyz->status, 503);
  EXPECT_EQ(readyz->body, "not ready: the agent is starting\n");

  auto other = c.Get("/stats");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

// A second agent on the same address fails instead of sharing the port with the first.
TEST(MetricsServer, AnAddressInUseFailsWithTheReason) {
  auto first = startOnLoopback();
  ASSERT_TRUE(first);
  const int port = first->Port();
  auto [second, err] = MetricsServer::Bind({"127.0.0.1", port});
  EXPECT_FALSE(second);
  EXPECT_EQ(err.text, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

TEST(MetricsServer, StopWhileScrapingAnswersOrClosesAndJoins) {
  auto server = startOnLoopback();
  ASSERT_TRUE(server);
  const int port = server->Port();
  // A scraper that keeps its connection between scrapes, as Prometheus does.
  httplib::Client idle("127.0.0.1", port);
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/metrics"));

  std::atomic<bool> stopped{false};
  std::atomic<int> answered{0}, refused{0}, broken{0};
  std::thread scraper([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2s);
    c.set_read_timeout(2s);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
      auto res = c.Get("/metrics");
      if (!res) {
        ++refused;
        if (stopped.load()) break;
        continue;
      }
      // An answer is always whole: it ends with the last family of the page.
      if (res->status == 200 && res->body.find("process_start_time_seconds ") != std::string::npos) ++answered;
      else ++broken;
    }
  });
  while (answered.load() < 3) std::this_thread::sleep_for(1ms);  // bounded by the scraper's deadline
  server->Stop();
  stopped = true;
  scraper.join();
  EXPECT_GE(answered.load(), 3);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/healthz"));  // nobody listens any more
  server->Stop();  // a second stop does nothing
}
