// The real agent binary against the local service simulator (tools/ostrel-sim) and a loopback target:
// what the service receives, batching, upload retries, orderly shutdown with steps in flight, the
// status server, and steps sent through a proxy of the environment.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <thread>

#include "common/utils/json.h"
#include "support/loopback_target.h"
#include "support/process.h"
#include "support/simulator.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"

using namespace std::chrono_literals;
using common::utils::ParseJson;
using common::utils::Value;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

using Target = testsupport::LoopbackTarget;  // /ok at once, /slow after a delay

// The step is stored as a double, which is why the tests compare it with 1.0. Note and header vary
// with the step, so a result can be matched to its item; the extra key in meta has to come back
// unchanged.
Value workItem(int step, const std::string& url) {
  return {{"id", "e2e"},
          {"step", static_cast<double>(step)},
          {"note", "step " + std::to_string(step)},
          {"request",
           {{"method", "GET"},
            {"url", url},
            {"headers", {{"X-Step", std::to_string(step)}}},
            {"meta", {{"bucket_id", "bucket-e2e"}, {"organization_id", "org-e2e"}, {"extra", "kept"}}}}}};
}

// The simulator and the agent, started in a temp dir; both are stopped by their destructors (the agent first).
class AgentRun {
 public:
  AgentRun(const std::vector<Value>& items, std::vector<std::string> simArgs = {}, std::vector<std::string> agentArgs = {},
           std::map<std::string, std::string> agentEnv = {})
      : sim(dir, items, simArgs) {
    std::vector<std::string> a = {OSTREL_BINARY, "--token=sim-token", "--team-id=sim-team", "--agent-id=agent-e2e",
                                  "--name=e2e agent", "--skip-configfile", "-v", "--api-host=" + sim.BaseUrl(),
                                  "--file-cache-dir=" + dir.File("cache"), "--pidfile=" + dir.File("agent.pid"),
                                  "-l", dir.File("agent.log")};
    // Arguments of the single test go after the common ones. The simulator is already up here,
    // since the initializer list built it, so its base URL could be put into the list above.
    a.insert(a.end(), agentArgs.begin(), agentArgs.end());
    agent = std::make_unique<Process>(a, agentEnv);
  }

  // Asks for an orderly stop and waits up to 60 seconds for the exit. The simulator keeps running,
  // so its status and results can still be read afterwards.
  testsupport::ProcessResult Stop() {
    agent->Signal(SIGTERM);
    return agent->Wait(60s);
  }

  std::string Log() { return ReadFile(dir.File("agent.log")); }

  // The order of these members matters: the simulator's constructor takes the directory, and
  // destruction runs in reverse, so the directory outlives both processes that use files in it.
  TempDir dir;
  testsupport::Simulator sim;
  std::unique_ptr<Process> agent;
};

// Predicate for WaitFor; a status without the key counts as not done, so the wait goes on.
bool done(const Value& s) { return s.value("done", false); }

}  // namespace

TEST(EndToEnd, ResultItemsCarryRequestResponseAndTrace) {
  Target target;
  std::string base = "http://127.0.0.1:" + std::to_string(target.port);
  // Step 2 aims at loopback port 1, where no listener is expected, so one run yields both an
  // answered and a refused step.
  AgentRun run(std::vector<Value>{workItem(1, base + "/ok"), workItem(2, "http://127.0.0.1:1/refused")});
  ASSERT_TRUE(run.sim.WaitFor(done, 60s)) << run.Log();
  auto stopped = run.Stop();
  EXPECT_EQ(stopped.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(run.dir.File("agent.pid")));

  auto results = run.sim.Results();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.size(), 5u) << r.dump();  // request, response, note, id, step
    EXPECT_EQ(r["id"], "e2e");
    const Value& meta = r["request"]["meta"];
    EXPECT_EQ(meta["extra"], "kept");
    EXPECT_TRUE(meta.contains("dns_info")) << meta.dump();
    EXPECT_TRUE(meta.contains("conn_info")) << meta.dump();
    // Results are told apart by step number and not by position, so the order of arrival doesn't
    // matter. An answered step has a numeric status, a refused one the string "failed" along with
    // an error object.
    if (r["step"] == 1.0) {
      EXPECT_EQ(r["response"]["status"], 200.0) << r.dump();
      EXPECT_EQ(r["response"]["body"], "fine\n");
      EXPECT_EQ(r["note"], "step 1");
      EXPECT_EQ(meta["conn_info"]["http_protocol_version"], "HTTP/1.1");
      EXPECT_EQ(meta["conn_info"]["remote_ip"], "127.0.0.1:" + std::to_string(target.port));
      for (const char* k : {"get_conn_start_ts", "dial_start_ts", "dial_end_ts", "request_header_done_ts",
                            "first_response_byte_ts", "conn_end_ts"})
        EXPECT_TRUE(meta["conn_info"].contains(k)) << k;
    } else {
      EXPECT_EQ(r["response"]["status"], "failed") << r.dump();
      EXPECT_EQ(r["response"]["error"]["error_code"], "50000") << r.dump();
    }
  }
  EXPECT_TRUE(run.sim.Status()["violations"].empty()) << run.sim.Status().dump();
}

TEST(EndToEnd, TwentyFiveItemsArriveInBatchesOfAtMostTenAfterARetriedUpload) {
  Target target;
  std::vector<Value> items;
  for (int i = 1; i <= 25; ++i) items.push_back(workItem(i, "http://127.0.0.1:" + std::to_string(target.port) + "/ok"));
  AgentRun run(items, {"--fail-uploads", "1"});
  ASSERT_TRUE(run.sim.WaitFor(done, 90s)) << run.Log();
  EXPECT_EQ(run.Stop().exitCode, 0);
  Value s = run.sim.Status();
  EXPECT_EQ(s["received"], 25.0);
  EXPECT_EQ(s["duplicates"], 0.0);
  EXPECT_EQ(s["failed_uploads"], 1.0);
  // The sizes must add up to exactly 25, for example 10 + 10 + 5. If the failed upload of a batch
  // of 10 were counted along with its retry, the sum would be 35.
  double sum = 0;
  for (const auto& n : s["upload_sizes"]) {
    EXPECT_LE(n.get<double>(), 10.0);
    sum += n.get<double>();
  }
  EXPECT_EQ(sum, 25.0) << s.dump();
  EXPECT_TRUE(s["violations"].empty()) << s.dump();
}

TEST(EndToEnd, OrderlyShutdownDeliversEveryFetchedStep) {
  Target target(2s);
  std::vector<Value> items;
  for (int i = 1; i <= 5; ++i) items.push_back(workItem(i, "http://127.0.0.1:" + std::to_string(target.port) + "/slow"));
  AgentRun run(items);
  // Waits for the steps to be handed out, not for done: the stop has to arrive while the
  // two-second target still holds the requests. Waiting for done would leave nothing in flight to
  // test.
  ASSERT_TRUE(run.sim.WaitFor([](const Value& s) { return s["handed"] == 5.0; }, 30s)) << run.Log();
  auto stopped = run.Stop();  // the steps are still waiting for the slow target
  EXPECT_EQ(stopped.exitCode, 0) << run.Log();
  Value s = run.sim.Status();
  EXPECT_EQ(s["received"], 5.0) << s.dump();
  EXPECT_EQ(s["duplicates"], 0.0);
  EXPECT_EQ(run.sim.Results().size(), 5u);
}

TEST(EndToEnd, BrokenServiceRepliesAreSurvived) {
  Target target;
  AgentRun run(std::vector<Value>{workItem(1, "http://127.0.0.1:" + std::to_string(target.port) + "/ok")},
          {"--empty-fetches", "2", "--malformed-fetches", "1"});
  ASSERT_TRUE(run.sim.WaitFor(done, 60s)) << run.Log();
  EXPECT_EQ(run.Stop().exitCode, 0);
  // The log is read after the agent has exited. One such line is enough; the test doesn't tie it
  // to a particular one of the three broken replies.
  EXPECT_NE(run.Log().find("Unable to retrieve ostrel work: EOF"), std::string::npos) << run.Log();
}

TEST(EndToEnd, StatusServerAnswersHealthAndStats) {
  Target target;
  AgentRun run(std::vector<Value>{workItem(1, "http://127.0.0.1:" + std::to_string(target.port) + "/ok")}, {}, {"--debug"});
  ASSERT_TRUE(run.sim.WaitFor(done, 60s)) << run.Log();
  httplib::Client status("localhost", 5019);
  status.set_connection_timeout(5);
  int healthStatus = 0;
  // Up to 50 tries with 100 ms between them, about five seconds of pauses. The status stays 0
  // while no response comes; any HTTP status ends the loop, so an error status is not retried and
  // fails the check below.
  for (int i = 0; i < 50 && healthStatus == 0; ++i) {
    if (auto health = status.Get("/healthcheck")) healthStatus = health->status;
    else std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(healthStatus, 200) << run.Log();
  // Has to come before Stop, since the agent itself serves this page.
  auto stats = status.Get("/stats");
  ASSERT_TRUE(stats);
  EXPECT_TRUE(ParseJson(stats->body).value.is_object()) << stats->body;
  EXPECT_EQ(run.Stop().exitCode, 0);
}

// An IPv6 literal target is reached; a refused step is probed at the address it tried to reach; an id
// that carries a line break and a forged log line stays inside its own line.
TEST(EndToEnd, IPv6TargetRefusedStepProbesAndForgedIdStayOnItsLine) {
  Target target(1500ms, "::1");
  TempDir tools;
  for (const auto& [tool, body] : {std::pair{"ping", "echo \"ping $*\""}, {"nc", "cat >/dev/null; echo \"nc $*\""}}) {
    std::string script = tools.Write(tool, std::string("#!/bin/sh\n") + body + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  Value refused = workItem(2, "http://127.0.0.1:1/refused");
  refused["id"] = "e2e\r\n1999-01-01 00:00:00 [1] [NOTICE] Executing step 9 for test 'forged'";
  refused["advanced_diagnostics"] = true;
  const char* path = std::getenv("PATH");
  // The scripts' folder goes in front of the inherited PATH, so a lookup finds them before the
  // system's tools, while sh and cat remain reachable.
  AgentRun run(std::vector<Value>{workItem(1, target.Url("/ok")), refused}, {}, {},
               {{"PATH", tools.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(run.sim.WaitFor(done, 60s)) << run.Log();
  EXPECT_EQ(run.Stop().exitCode, 0);
  auto results = run.sim.Results();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    const Value& conn = r["request"]["meta"]["conn_info"];
    if (r["step"] == 1.0) {
      EXPECT_EQ(r["response"]["status"], 200.0) << r.dump();
      EXPECT_EQ(conn["remote_ip"], "[::1]:" + std::to_string(target.port)) << conn.dump();
    } else {
      // The id must return byte for byte in the result, line break included; only its form in the
      // log differs.
      EXPECT_EQ(r["id"], refused["id"]);
      EXPECT_EQ(r["response"]["status"], "failed") << r.dump();
      EXPECT_EQ(conn.value("ping_results", ""), "ping -c 5 127.0.0.1\n") << conn.dump();
      EXPECT_EQ(conn.value("nc_results", ""), "nc -w 2 127.0.0.1 1\n") << conn.dump();
    }
  }
  const std::string log = run.Log();
  // The log must not hold a line starting with the forged date. The second check looks for a
  // literal backslash r, backslash n in its place, which shows that the id was logged and escaped.
  EXPECT_EQ(log.find("\n1999-01-01"), std::string::npos) << log;
  EXPECT_NE(log.find("e2e\\r\\n1999-01-01"), std::string::npos) << log;
}

TEST(EndToEnd, StepsGoThroughTheProxyOfTheEnvironmentByHostName) {
  // tinyproxy resolves the names itself; these exist nowhere, so it answers with its own error pages:
  // a response for the plain-http step (forwarded by name), a refused tunnel for the https one.
  TempDir proxyDir;
  int proxyPort = 0;
  std::unique_ptr<Process> tinyproxy;
  // A port found free can be taken before tinyproxy binds it, so each attempt picks a new one and
  // rewrites the configuration. Resetting the pointer after a failed wait lets the loop go on;
  // after five failures it stays empty and the assertion below stops the test.
  for (int attempt = 0; attempt < 5 && !tinyproxy; attempt++) {
    proxyPort = testsupport::FreePort();
    std::string conf = proxyDir.Write("tinyproxy.conf", "Port " + std::to_string(proxyPort) +
                                                           "\nListen 127.0.0.1\nTimeout 5\nAllow 127.0.0.1\n"
                                                           "LogLevel Info\nLogFile \"" + proxyDir.File("proxy.log") +
                                                           "\"\nMaxClients 10\n");
    tinyproxy = std::make_unique<Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
    if (!testsupport::WaitForPort(proxyPort, 5s)) tinyproxy.reset();
  }
  ASSERT_TRUE(tinyproxy) << "tinyproxy did not start";
  std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
  // One variable per scheme, one in lower case and one in upper case, so both spellings are
  // exercised. The .invalid domain is reserved and doesn't resolve, so the names must reach the
  // proxy as text.
  AgentRun run(std::vector<Value>{workItem(1, "http://ostrel-e2e.invalid/through"),
                                  workItem(2, "https://ostrel-e2e.invalid/tunnel")},
               {}, {"--disable-dns-lookup"}, {{"http_proxy", proxy}, {"HTTPS_PROXY", proxy}});
  ASSERT_TRUE(run.sim.WaitFor(done, 60s)) << run.Log();
  EXPECT_EQ(run.Stop().exitCode, 0);
  auto results = run.sim.Results();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    if (r["step"] == 1.0) {
      // Any number will do: the proxy's error page is still an HTTP response to this step, and the
      // word tinyproxy in it shows who answered.
      EXPECT_TRUE(r["response"]["status"].is_number()) << r.dump();
      EXPECT_NE(r["response"].dump().find("tinyproxy"), std::string::npos) << r["response"].dump();
    } else {
      EXPECT_EQ(r["response"]["status"], "failed") << r.dump();
    }
  }
  std::string proxyLog = ReadFile(proxyDir.File("proxy.log"));
  // A plain request through a proxy carries the whole URL in its request line, whereas https asks
  // for a tunnel to host and port, here the default 443. Both lines with the host name show that
  // the agent passed it on unresolved.
  EXPECT_NE(proxyLog.find("GET http://ostrel-e2e.invalid/through HTTP/1.1"), std::string::npos) << proxyLog;
  EXPECT_NE(proxyLog.find("CONNECT ostrel-e2e.invalid:443"), std::string::npos) << proxyLog;
}
