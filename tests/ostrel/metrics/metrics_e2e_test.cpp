// The real agent binary with a metrics address, against the fake service and a loopback target: the
// page passes `promtool check metrics`, a real Prometheus server scraping the agent during the run counts
// every step run, /readyz follows the work fetches, a stop during scrapes ends cleanly, and a metrics
// address that does not parse or cannot be bound ends start-up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/utils/json.h"
#include "support/agent_run.h"
#include "support/loopback_target.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using common::utils::ParseJson;
using common::utils::Value;
using testsupport::Eventually;
using testsupport::FakeService;
using testsupport::Process;
using testsupport::RunProcess;
using testsupport::TempDir;

namespace {

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

using Target = testsupport::LoopbackTarget;  // /ok answers at once

Value workItem(int step, const std::string& url) { return testsupport::GetStep("metrics", step, url); }

std::vector<std::string> agentArgs(const TempDir& dir, const FakeService& svc, const std::string& metricsListen) {
  return testsupport::AgentArgv(dir, svc.BaseUrl(),
                                {.token = "metrics-token", .teamId = "team-m", .agentId = "agent-m", .name = "metrics agent"},
                                {"--metrics-listen=" + metricsListen});
}

// The agent started with port 0 logs the port it was given.
int metricsPort(Process& agent) {
  if (!agent.WaitForErr("Serving metrics on", 20s)) return 0;
  std::smatch m;
  const std::string err = agent.ErrSoFar();
  if (!std::regex_search(err, m, std::regex("Serving metrics on 127\\.0\\.0\\.1:([0-9]+) "))) return 0;
  return std::stoi(m[1]);
}

// The one value of an instant query, "" while Prometheus has none.
std::string queryValue(int prometheusPort, const std::string& query) {
  httplib::Client c("127.0.0.1", prometheusPort);
  auto res = c.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
  if (!res || res->status != 200) return "";
  Value reply = ParseJson(res->body).value;
  if (!reply.is_object() || !reply["data"]["result"].is_array() || reply["data"]["result"].size() != 1) return "";
  const Value& v = reply["data"]["result"][0]["value"];
  return v.is_array() && v.size() == 2 && v[1].is_string() ? v[1].get<std::string>() : "";
}

}  // namespace

TEST(MetricsEndToEnd, PrometheusScrapingTheAgentCountsEveryStep) {
  if (!onPath("promtool") || !onPath("prometheus")) GTEST_SKIP() << "promtool and prometheus are not installed";
  TempDir dir;
  Target target;
  FakeService svc;
  // Four answered steps and two whose target refuses the connection.
  std::vector<nlohmann::json> items;
  for (int i = 1; i <= 4; ++i) items.push_back(workItem(i, target.Url("/ok")));
  for (int i = 5; i <= 6; ++i) items.push_back(workItem(i, "http://127.0.0.1:1/refused"));
  svc.QueueWorkItems(items);

  Process agent(agentArgs(dir, svc, "127.0.0.1:0"));
  const int port = metricsPort(agent);
  ASSERT_GT(port, 0) << agent.ErrSoFar();

  const int prometheusPort = testsupport::FreePort();
  const std::string config = dir.Write("prometheus.yml", "global:\n  scrape_interval: 1s\n"
                                                         "scrape_configs:\n  - job_name: ostrel\n"
                                                         "    static_configs:\n      - targets: ['127.0.0.1:" +
                                                             std::to_string(port) + "']\n");
  Process prometheus({"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir.File("tsdb"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort), "--log.level=warn"});

  ASSERT_TRUE(Eventually([&] { return svc.UploadedItems().size() == items.size(); }, 60s, 50ms))
      << agent.ErrSoFar();
  httplib::Client scrape("127.0.0.1", port);
  ASSERT_TRUE(Eventually([&] {
    auto r = scrape.Get("/readyz");
    return r && r->status == 200 && r->body == "ok\n";
  }, 20s, 50ms));

  // The page as Prometheus' own linter sees it.
  auto page = scrape.Get("/metrics");
  ASSERT_TRUE(page);
  const std::string pageFile = dir.Write("metrics.txt", page->body);
  auto lint = RunProcess({"sh", "-c", "promtool check metrics < '" + pageFile + "'"}, 30s);
  EXPECT_EQ(lint.exitCode, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out + lint.err, "") << page->body;
  EXPECT_NE(page->body.find("ostrel_result_items_batched_total 6\n"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("ostrel_uploads_total{result=\"success\"} "), std::string::npos);
  EXPECT_NE(page->body.find("ostrel_spool_bytes "), std::string::npos);

  // What the server stored from its own scrapes.
  EXPECT_TRUE(Eventually([&] { return queryValue(prometheusPort, "sum(ostrel_steps_total)") == "6"; }, 60s, 250ms))
      << queryValue(prometheusPort, "sum(ostrel_steps_total)") << "\n" << prometheus.ErrSoFar();
  EXPECT_EQ(queryValue(prometheusPort, "sum(ostrel_steps_total{outcome=\"success\",protocol=\"http/1.1\"})"), "4")
      << nlohmann::json(svc.UploadedItems()).dump();
  EXPECT_EQ(queryValue(prometheusPort, "sum(ostrel_steps_total{outcome=\"network_failure\"})"), "2");
  EXPECT_EQ(queryValue(prometheusPort, "ostrel_step_phase_seconds_count{phase=\"total\"}"), "6");
  EXPECT_EQ(queryValue(prometheusPort, "up{job=\"ostrel\"}"), "1");

  // A stop while scrapes go on: each answer is whole, then the port closes and the agent ends as usual.
  std::atomic<bool> stopping{false};
  std::atomic<int> broken{0}, answered{0};
  std::thread scraper([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5s);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
      auto r = c.Get("/metrics");
      if (!r) {
        if (stopping.load()) break;
        continue;
      }
      if (r->status == 200 && r->body.find("process_start_time_seconds ") != std::string::npos) ++answered;
      else ++broken;
    }
  });
  EXPECT_TRUE(Eventually([&] { return answered.load() >= 2; }, 10s));
  stopping = true;
  agent.Signal(SIGTERM);
  auto ended = agent.Wait(60s);
  scraper.join();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_EQ(broken.load(), 0);
  prometheus.Signal(SIGTERM);
  prometheus.Wait(30s);
}

TEST(MetricsEndToEnd, NotReadyUntilAWorkFetchSucceeds) {
  TempDir dir;
  FakeService svc;
  svc.SetDefaultFetchReply({500, "<html>down</html>", "text/html"});
  Process agent(agentArgs(dir, svc, "127.0.0.1:0"));
  const int port = metricsPort(agent);
  ASSERT_GT(port, 0) << agent.ErrSoFar();
  httplib::Client c("127.0.0.1", port);
  ASSERT_TRUE(svc.WaitForRequests("GET", "/sdk/ostrel/", 2, 20s));
  auto notReady = c.Get("/readyz");
  ASSERT_TRUE(notReady);
  EXPECT_EQ(notReady->status, 503);
  EXPECT_EQ(notReady->body, "not ready: no work fetch has succeeded yet\n");
  auto alive = c.Get("/healthz");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
  auto page = c.Get("/metrics");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("ostrel_work_fetches_total{result=\"success\"} 0\n"), std::string::npos) << page->body;
  // An error page instead of the service's JSON is a refused reply.
  EXPECT_EQ(page->body.find("ostrel_work_fetches_total{result=\"refused\"} 0\n"), std::string::npos) << page->body;

  svc.SetDefaultFetchReply({200, R"({"data":{"items":[]}})"});
  EXPECT_TRUE(Eventually([&] {
    auto r = c.Get("/readyz");
    return r && r->status == 200;
  }, 30s, 50ms));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(60s).exitCode, 0);
}

TEST(MetricsEndToEnd, BadMetricsAddressesEndStartUp) {
  TempDir dir;
  FakeService svc;  // its port is taken
  const std::string taken = "127.0.0.1:" + std::to_string(svc.Port());
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "[FATAL] Invalid metrics address \"127.0.0.1\" (metrics-listen): missing port in address\n"},
      {"127.0.0.1:metrics", "[FATAL] Invalid metrics address \"127.0.0.1:metrics\" (metrics-listen): invalid port "
                            "\"metrics\"\n"},
      {"::1:9464", "[FATAL] Invalid metrics address \"::1:9464\" (metrics-listen): too many colons in address (an "
                   "IPv6 address goes in brackets)\n"},
      {"127.0.0.1:70000", "[FATAL] Invalid metrics address \"127.0.0.1:70000\" (metrics-listen): invalid port "
                          "\"70000\": above 65535\n"},
      {taken, "[FATAL] Unable to serve metrics: listen tcp " + taken + ": bind: address already in use\n"},
      // An address of no interface of this host (a documentation network).
      {"192.0.2.1:9464", "[FATAL] Unable to serve metrics: listen tcp 192.0.2.1:9464: bind: cannot assign requested "
                         "address\n"},
  };
  for (const auto& [address, line] : cases) {
    auto args = agentArgs(dir, svc, address);
    args.push_back("--pidfile=" + dir.File("agent.pid"));
    auto r = RunProcess(args, 30s);
    EXPECT_EQ(r.exitCode, 1) << address << "\n" << r.err;
    EXPECT_NE(r.err.find(line), std::string::npos) << address << "\n" << r.err;
    // Stopped before anything that outlives the process: no PID file is left behind.
    EXPECT_FALSE(std::filesystem::exists(dir.File("agent.pid"))) << address;
  }
  // The configuration file's key is the same option.
  const std::string conf = dir.Write("agent.conf", "token=t\nteam-id=team-m\nagent-id=a\nname=n\napi-host=" +
                                                       svc.BaseUrl() + "\nmetrics-listen=nowhere\n");
  auto r = RunProcess({OSTREL_BINARY, "-f", conf}, 30s);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("[FATAL] Invalid metrics address \"nowhere\" (metrics-listen): missing port in address\n"),
            std::string::npos)
      << r.err;
}
