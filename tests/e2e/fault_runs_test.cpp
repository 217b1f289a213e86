// Fault runs: the real agent binary against the service simulator (tools/ostrel-sim) and a loopback
// target, while the service fails in the ways a monitoring agent meets in the field. Every run prints
// "lost=N duplicated=M" for the results of the steps run, and fails on any loss.
//
// The outages last OSTREL_FAULT_OUTAGE_SECONDS (default 15): longer than the upload queue's own retries
// (1.5 + 3 + 4.5 s of delays), so only the result spool can save those results. Field outages are
// longer (a minute and more); the replay loop's delay is capped at one minute, so a longer outage only
// makes the run longer, not different. Set the variable to 60 to run them at that length.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/utils/json.h"
#include "support/agent_run.h"
#include "support/loopback_target.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/gzip.h"
#include "support/process.h"
#include "support/simulator.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::utils::ParseJson;
using common::utils::Value;
using testsupport::Eventually;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::TempDir;

std::chrono::seconds outage() {
  const char* text = std::getenv("OSTREL_FAULT_OUTAGE_SECONDS");
  const int s = text ? std::atoi(text) : 0;
  return std::chrono::seconds(s > 0 ? s : 15);
}

// A loopback target: /ok answers at once, /slow after a second.
struct Target : testsupport::LoopbackTarget {
  Target() : LoopbackTarget(std::chrono::seconds(1)) {}
};

// `count` GET steps against `url` (each with "?n=<step>" added when `numbered`).
std::vector<Value> steps(int count, const std::string& url, bool numbered = false) {
  std::vector<Value> items;
  for (int i = 1; i <= count; ++i)
    items.push_back(testsupport::GetStep("fault", i, numbered ? url + "?n=" + std::to_string(i) : url));
  return items;
}

// The simulator with `count` steps against `url`, handing out `perFetch` items per fetch, and the agent
// (started and restarted on demand) in one temporary directory.
class FaultRun {
 public:
  FaultRun(int count, const std::string& url, int perFetch) : FaultRun(steps(count, url), perFetch) {}
  FaultRun(const std::vector<Value>& items, int perFetch)
      : total(static_cast<int>(items.size())), sim(dir, items, {"--batch", std::to_string(perFetch)}) {}
  ~FaultRun() {
    if (agent) agent->Signal(SIGKILL);
  }

  void StartAgent(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv =
        testsupport::AgentArgv(dir, sim.BaseUrl(), {.agentId = "agent-fault", .name = "fault agent"},
                               {"-v", "--threads=10", "-l", dir.File("agent.log")});
    argv.insert(argv.end(), extra.begin(), extra.end());
    agent = std::make_unique<Process>(argv);
  }
  int StopAgent() {
    agent->Signal(SIGTERM);
    return agent->Wait(90s).exitCode;
  }
  // Stops the agent with SIGTERM; the exit status and the seconds the stop took.
  std::pair<int, double> TimedStop() {
    const auto at = std::chrono::steady_clock::now();
    const int status = StopAgent();
    return {status, std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count()};
  }
  void KillAgent() {
    agent->Signal(SIGKILL);
    agent->Wait(10s);
  }

  double Number(const char* key) {
    Value s = sim.Status();
    return s.is_object() && s.contains(key) ? s[key].get<double>() : -1;
  }
  double Answered(int status) {
    Value s = sim.Status();
    const std::string key = std::to_string(status);
    return s.is_object() && s["upload_statuses"].contains(key) ? s["upload_statuses"][key].get<double>() : 0;
  }

  // Result items in the batch files of a spool folder ("" the spool itself, or "rejected").
  int ItemsIn(const std::string& sub) {
    int n = 0;
    const fs::path folder = fs::path(dir.File("spool")) / sub;
    if (!fs::exists(folder)) return 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (!e.is_regular_file() || e.path().extension() != ".gz") continue;
      auto json = testsupport::Gunzip(ReadFile(e.path().string()));
      if (json) n += static_cast<int>(ParseJson(*json).value.size());
    }
    return n;
  }
  // Batch files in a spool folder.
  size_t FilesIn(const std::string& sub) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::path(dir.File("spool")) / sub))
      n += e.is_regular_file() && e.path().extension() == ".gz";
    return n;
  }
  std::string Log() { return ReadFile(dir.File("agent.log")); }
  size_t LogCount(const std::string& piece) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) ++n;
    return n;
  }

  // Prints the verdict line and returns the loss; `kept` counts results the agent holds on purpose
  // (refused batches in rejected/).
  int Verdict(const char* run, int kept = 0) {
    const int received = static_cast<int>(Number("received"));
    const int duplicated = static_cast<int>(Number("duplicates"));
    const int lost = total - received - kept;
    std::printf("%s: offered=%d delivered=%d lost=%d duplicated=%d\n", run, total, received, lost, duplicated);
    std::fflush(stdout);
    return lost;
  }

  bool WaitAllReceived(std::chrono::seconds limit) {
    return Eventually([&] { return Number("received") >= total; }, limit);
  }

  TempDir dir;
  const int total;
  testsupport::Simulator sim;
  std::unique_ptr<Process> agent;
};

TEST(FaultRuns, UploadsAnswering503ForAWhileLoseNothing) {
  Target target;
  FaultRun run(60, target.Url("/ok"), 4);
  run.StartAgent();
  ASSERT_TRUE(Eventually([&] { return run.Number("received") >= 4; }, 30s)) << run.Log();
  ASSERT_TRUE(run.sim.Control({{"upload_status", 503}}));
  const double handedBefore = run.Number("handed");
  std::this_thread::sleep_for(outage());
  EXPECT_GT(run.Number("handed"), handedBefore);  // steps went on during the outage
  ASSERT_TRUE(run.sim.Control({{"upload_status", 200}}));
  EXPECT_GT(run.Answered(503), 0);
  EXPECT_GT(run.LogCount("stays in the result spool"), 0u);  // the outage outlasted the queue's retries
  ASSERT_TRUE(run.WaitAllReceived(120s)) << run.sim.Status().dump();
  EXPECT_EQ(run.StopAgent(), 0);
  EXPECT_EQ(run.Verdict("503 outage"), 0) << run.Log();
  EXPECT_EQ(run.FilesIn(""), 0u);  // everything delivered was removed
}

TEST(FaultRuns, AServiceRefusingConnectionsForAWhileLosesNothing) {
  Target target;
  FaultRun run(40, target.Url("/slow"), 10);
  run.StartAgent();
  // The outage starts while the steps of the second fetch are still waiting for the slow target, so
  // their results come when nothing answers.
  ASSERT_TRUE(Eventually([&] { return run.Number("handed") >= 20; }, 30s)) << run.Log();
  ASSERT_TRUE(run.sim.Control({{"refuse_seconds", static_cast<double>(outage().count())}}));
  ASSERT_TRUE(run.WaitAllReceived(outage() + 150s)) << run.sim.Status().dump() << run.Log();
  EXPECT_EQ(run.StopAgent(), 0);
  EXPECT_GT(run.LogCount("stays in the result spool"), 0u);  // the outage outlasted the queue's retries
  EXPECT_EQ(run.Verdict("refused connections"), 0) << run.Log();
}

TEST(FaultRuns, AnAgentKilledWhileUploadsFailDeliversEverythingAfterItsRestart) {
  Target target;
  FaultRun run(25, target.Url("/ok"), 25);
  ASSERT_TRUE(run.sim.Control({{"upload_status", 503}}));
  run.StartAgent();
  ASSERT_TRUE(Eventually([&] { return run.Number("handed") == 25; }, 30s)) << run.Log();
  // Every result is batched and on disk, while each upload keeps failing.
  ASSERT_TRUE(Eventually([&] { return run.ItemsIn("") >= 25; }, 30s)) << run.Log();
  run.KillAgent();
  ASSERT_TRUE(run.sim.Control({{"upload_status", 200}}));
  run.StartAgent();
  ASSERT_TRUE(run.WaitAllReceived(60s)) << run.sim.Status().dump() << run.Log();
  EXPECT_EQ(run.StopAgent(), 0);
  EXPECT_EQ(run.Verdict("SIGKILL while uploads fail"), 0) << run.Log();
}

// A loopback target for steps "/step?n=<step>": each answers after 0.1 to 2.4 s (by its number), so
// with the agent's polls steps end all the time; the target notes when each step came and when it
// answered, so a test knows how long before a kill each step ended.
class TimedTarget {
 public:
  using Clock = std::chrono::steady_clock;
  struct Times {
    Clock::time_point came, answered;
  };
  TimedTarget() {
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };  // every worker's step at once
    server.Get("/step", [this](const httplib::Request& req, httplib::Response& res) {
      const auto came = Clock::now();
      const int n = std::atoi(req.get_param_value("n").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + (n * 617) % 2300));
      res.set_content("fine\n", "text/plain");
      std::lock_guard lock(mu);
      answered.emplace(n, Times{came, Clock::now()});
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~TimedTarget() {
    server.stop();
    thread.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/step"; }
  std::map<int, Times> Answered() {
    std::lock_guard lock(mu);
    return answered;
  }
  size_t Count() { return Answered().size(); }

 private:
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::map<int, Times> answered;  // guarded by mu; the first answer of each step
};

// SIGKILLs of a fault run and their verdict: every step the target answered more than half a second
// before a kill must be delivered after the restart; a step still running half a second before a kill
// may be lost.
class Kills {
 public:
  Kills(FaultRun& run, TimedTarget& target) : run(run), target(target) {}

  // Kills the agent now; `meanwhile` runs before the restart.
  void KillAndRestart(const std::function<void()>& meanwhile = {}) {
    kills.push_back(TimedTarget::Clock::now());
    run.KillAgent();
    if (meanwhile) meanwhile();
    run.StartAgent();
  }

  // Prints the verdict line; returns the results lost that had to be delivered.
  int Verdict(const char* name) {
    std::map<int, int> received;
    for (const Value& r : run.sim.Results()) ++received[static_cast<int>(r["step"].get<double>())];
    int offered = 0, inWindow = 0, lostInWindow = 0, lost = 0, duplicated = 0;
    for (const auto& [step, at] : target.Answered()) {
      ++offered;
      duplicated += std::max(0, received[step] - 1);
      const bool late = std::any_of(kills.begin(), kills.end(),
                                    [&](const auto& k) { return at.came < k && at.answered > k - 500ms; });
      if (late) {
        ++inWindow;
        lostInWindow += received[step] == 0;
      } else {
        lost += received[step] == 0;
      }
    }
    std::printf("%s: %zu kills, offered=%d delivered=%d lost=%d duplicated=%d (of the %d steps still running 0.5 s "
                "before a kill, %d lost)\n",
                name, kills.size(), offered, offered - lost - lostInWindow, lost, duplicated, inWindow, lostInWindow);
    std::fflush(stdout);
    EXPECT_EQ(static_cast<double>(duplicated), run.Number("duplicates"));
    // Only a kill between the service's acknowledgement and the removal of the batch's file sends a
    // batch twice: ten results at most per kill.
    EXPECT_LE(duplicated, 10 * static_cast<int>(kills.size()));
    return lost;
  }

 private:
  FaultRun& run;
  TimedTarget& target;
  std::vector<TimedTarget::Clock::time_point> kills;
};

// Kills at moments 0.9 to 2.1 s into steady work, with the service answering: what a kill can cost is the
// half second before it, whatever the batcher and the upload queue held.
TEST(FaultRuns, SIGKILLsLoseNoResultOfAStepThatEndedHalfASecondBefore) {
  TimedTarget target;
  constexpr int kSteps = 100;
  FaultRun run(steps(kSteps, target.Url(), true), 10);
  Kills kills(run, target);
  run.StartAgent();
  for (const auto life : {1300ms, 2100ms, 900ms, 1700ms, 1100ms}) {
    const size_t before = target.Count();
    ASSERT_TRUE(Eventually([&] { return target.Count() > before; }, 30s)) << run.Log();  // steps run
    std::this_thread::sleep_for(life);  // the moment of the kill
    kills.KillAndRestart();
  }
  ASSERT_TRUE(Eventually([&] { return run.Number("handed") >= kSteps; }, 120s)) << run.sim.Status().dump();
  EXPECT_EQ(run.StopAgent(), 0);  // an orderly stop delivers what the last agent ran
  EXPECT_EQ(kills.Verdict("SIGKILLs with the service answering"), 0) << run.Log();
}

// A kill while the service takes uploads and never answers: the batches in their first send and the
// results still in the batcher are all on disk.
TEST(FaultRuns, ASIGKILLWhileTheServiceIsSilentLosesNoResultOfAStepThatEndedHalfASecondBefore) {
  TimedTarget target;
  constexpr int kSteps = 40;
  FaultRun run(steps(kSteps, target.Url(), true), 10);
  Kills kills(run, target);
  run.StartAgent();
  ASSERT_TRUE(Eventually([&] { return target.Count() >= 15; }, 30s)) << run.Log();
  ASSERT_TRUE(run.sim.Control({{"silent", true}}));
  std::this_thread::sleep_for(1500ms);  // the moment of the kill: the steps in hand ended meanwhile
  kills.KillAndRestart([&] { ASSERT_TRUE(run.sim.Control({{"silent", false}})); });
  ASSERT_TRUE(Eventually([&] { return run.Number("handed") >= kSteps; }, 120s)) << run.sim.Status().dump();
  EXPECT_EQ(run.StopAgent(), 0);
  EXPECT_EQ(kills.Verdict("SIGKILL while the service is silent"), 0) << run.Log();
}

// Makes a directory unwritable even for root (immutable attribute); false when this machine cannot.
bool makeUnwritable(const std::string& dir, bool on) {
  if (::geteuid() != 0) return ::chmod(dir.c_str(), on ? 0500 : 0700) == 0;
  const std::string cmd = std::string("chattr ") + (on ? "+i" : "-i") + " '" + dir + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

TEST(FaultRuns, ASpoolThatBecomesUnwritableFallsBackToMemoryWithOneLine) {
  Target target;
  FaultRun run(40, target.Url("/ok"), 4);
  run.StartAgent();
  ASSERT_TRUE(Eventually([&] { return run.Number("received") >= 4; }, 30s)) << run.Log();
  const std::string spool = run.dir.File("spool");
  if (!makeUnwritable(spool, true)) GTEST_SKIP() << "cannot make a directory unwritable here";
  struct Undo {
    std::string dir;
    ~Undo() { makeUnwritable(dir, false); }
  } undo{spool};
  // A batch goes to disk only when the service keeps it waiting: a short spell of 503s, well within
  // the queue's own retries, makes the agent try.
  ASSERT_TRUE(run.sim.Control({{"upload_status", 503}}));
  ASSERT_TRUE(Eventually([&] { return run.LogCount("cannot be written") > 0; }, 30s)) << run.Log();
  ASSERT_TRUE(run.sim.Control({{"upload_status", 200}}));
  ASSERT_TRUE(run.WaitAllReceived(120s)) << run.sim.Status().dump() << run.Log();
  EXPECT_EQ(run.StopAgent(), 0);
  EXPECT_EQ(run.LogCount("cannot be written"), 1u) << run.Log();
  EXPECT_EQ(run.Verdict("unwritable spool"), 0) << run.Log();
}

TEST(FaultRuns, UploadsRefusedWith400LandInRejectedOnceAndNeverLoop) {
  Target target;
  FaultRun run(20, target.Url("/ok"), 20);
  ASSERT_TRUE(run.sim.Control({{"upload_status", 400}}));
  run.StartAgent();
  ASSERT_TRUE(Eventually([&] { return run.ItemsIn("rejected") >= 20; }, 60s)) << run.Log();
  const double refused = run.Answered(400);
  std::this_thread::sleep_for(3s);  // long enough for a loop to show: the replay's first delay is 1 s
  EXPECT_EQ(run.Answered(400), refused);
  EXPECT_EQ(static_cast<double>(run.FilesIn("rejected")), refused);  // each batch sent once, kept once
  // One ERROR line per refusal, the queue's with the reply; the spool tells where the batch went.
  EXPECT_EQ(run.LogCount("[ERROR] Received a 400 response code"), run.FilesIn("rejected")) << run.Log();
  EXPECT_EQ(run.LogCount("[NOTICE] Result batch "), run.FilesIn("rejected")) << run.Log();
  EXPECT_EQ(run.LogCount("[ERROR] Result batch"), 0u) << run.Log();
  EXPECT_EQ(run.StopAgent(), 0);
  EXPECT_EQ(run.Verdict("uploads answered 400", run.ItemsIn("rejected")), 0) << run.Log();
}

// A service that accepts connections and never answers: the stop must not wait for it. The last
// steps answer a second late, so their uploads meet the silence. Returns the seconds the stop took.
double stopWhileTheServiceIsSilent(FaultRun& run, const std::vector<std::string>& agentArgs, const char* name) {
  run.StartAgent(agentArgs);
  EXPECT_TRUE(Eventually([&] { return run.Number("handed") >= 30; }, 30s)) << run.Log();
  const size_t sent = run.LogCount("Sending batch of");
  EXPECT_TRUE(run.sim.Control({{"silent", true}}));
  // A fetch and the last uploads are held unanswered.
  EXPECT_TRUE(Eventually([&] { return run.LogCount("Sending batch of") > sent; }, 30s)) << run.Log();
  const auto [status, took] = run.TimedStop();
  std::printf("%s: the stop took %.1f s\n", name, took);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 30.0) << run.Log();
  return took;
}

TEST(FaultRuns, AStopWhileTheServiceIsSilentEndsInTimeAndTheRestartDeliversEverything) {
  Target target;
  FaultRun run(30, target.Url("/slow"), 10);
  stopWhileTheServiceIsSilent(run, {}, "stop while the service is silent");
  ASSERT_TRUE(run.sim.Control({{"silent", false}}));
  run.StartAgent();
  ASSERT_TRUE(run.WaitAllReceived(60s)) << run.sim.Status().dump() << run.Log();
  EXPECT_EQ(run.StopAgent(), 0);
  EXPECT_EQ(run.Verdict("stop while the service is silent"), 0) << run.Log();
}

TEST(FaultRuns, AStopWhileTheServiceIsSilentWithoutASpoolEndsInTimeAndCountsWhatIsLost) {
  Target target;
  FaultRun run(30, target.Url("/slow"), 10);
  stopWhileTheServiceIsSilent(run, {"--disable-spool"}, "stop while the service is silent, spool off");
  EXPECT_GT(run.Verdict("stop while the service is silent, spool off"), 0);  // nothing keeps what could not go
  EXPECT_EQ(run.LogCount("were not delivered before the stop's deadline and are lost"), 1u) << run.Log();
}

// Only the service's own origin may receive an upload: a redirect elsewhere is a failed try, and the
// batch waits in the spool until the service takes it itself.
TEST(FaultRuns, UploadsRedirectedToAnotherOriginAreRefusedAndDeliveredLater) {
  Target target;
  TempDir otherDir;
  testsupport::Simulator elsewhere(otherDir, {});
  FaultRun run(20, target.Url("/ok"), 10);
  ASSERT_TRUE(run.sim.Control({{"upload_redirect", elsewhere.BaseUrl() + "/sdk/ostrel/sim-team"}}));
  run.StartAgent();
  ASSERT_TRUE(Eventually([&] { return run.Number("handed") >= 20; }, 30s)) << run.Log();
  ASSERT_TRUE(Eventually([&] { return run.LogCount("[ERROR] Refused to follow the redirect of PUT") > 0; }, 30s))
      << run.Log();
  ASSERT_TRUE(Eventually([&] { return run.LogCount("stays in the result spool") > 0; }, 60s)) << run.Log();
  EXPECT_EQ(run.Number("received"), 0);  // no redirected upload counted as delivered
  ASSERT_TRUE(run.sim.Control({{"upload_redirect", ""}}));
  ASSERT_TRUE(run.WaitAllReceived(120s)) << run.sim.Status().dump() << run.Log();
  EXPECT_EQ(run.StopAgent(), 0);
  const Value seen = elsewhere.Status();
  EXPECT_EQ(seen["uploads"], 0) << seen.dump();
  EXPECT_TRUE(seen["violations"].empty()) << seen.dump();  // not even a request without the token came
  EXPECT_EQ(run.Verdict("uploads redirected to another origin"), 0) << run.Log();
}

// A whole, well-formed batch of another team in the spool is set aside, never sent with this token.
TEST(FaultRuns, AnotherTeamsBatchInTheSpoolIsSetAsideAndNeverSent) {
  Target target;
  FaultRun run(5, target.Url("/ok"), 5);
  const std::string foreign = "01765800000123456789-000001.OTHER.gz";
  fs::create_directories(run.dir.File("spool"));
  run.dir.Write("spool/" + foreign,
                testsupport::Gzip(R"([{"id":"foreign","note":"","request":{},"response":{},"step":1}])"));
  run.StartAgent();
  ASSERT_TRUE(run.WaitAllReceived(60s)) << run.sim.Status().dump() << run.Log();
  EXPECT_EQ(run.StopAgent(), 0);
  EXPECT_EQ(run.Number("received"), 5);
  EXPECT_TRUE(run.sim.Status()["violations"].empty()) << run.sim.Status().dump();
  EXPECT_TRUE(fs::exists(run.dir.File("spool/aside/" + foreign)));
  EXPECT_EQ(run.LogCount("not of this agent's team sim-team"), 1u) << run.Log();
  EXPECT_EQ(run.Verdict("another team's batch in the spool"), 0) << run.Log();
}

// The spool on a full disk while uploads fail: what the disk will not take waits in memory and goes up
// once the service answers again.
TEST(FaultRuns, AFullSpoolDiskKeepsResultsInMemoryUntilTheServiceTakesThem) {
  testsupport::SmallDisk disk(256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  Target target;
  FaultRun run(100, target.Url("/ok"), 10);
  run.StartAgent({"--spool-dir=" + disk.Dir() + "/spool"});
  ASSERT_TRUE(Eventually([&] { return run.Number("received") >= 10; }, 30s)) << run.Log();
  disk.Fill(0);
  ASSERT_TRUE(run.sim.Control({{"upload_status", 503}}));
  const double handedBefore = run.Number("handed");
  std::this_thread::sleep_for(outage());
  EXPECT_GT(run.Number("handed"), handedBefore);  // steps went on
  ASSERT_TRUE(run.sim.Control({{"upload_status", 200}}));
  ASSERT_TRUE(run.WaitAllReceived(180s)) << run.sim.Status().dump() << run.Log();
  EXPECT_EQ(run.StopAgent(), 0);
  EXPECT_EQ(run.LogCount("cannot be written, results are kept in memory"), 1u) << run.Log();
  EXPECT_EQ(run.LogCount("oldest results"), 0u) << run.Log();
  EXPECT_EQ(run.Verdict("full spool disk"), 0) << run.Log();
}

}  // namespace
