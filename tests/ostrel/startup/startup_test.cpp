// The real agent binary: options, configuration file, log file, PID file and orderly shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;

namespace {

std::vector<std::string> agent(std::vector<std::string> args) {
  args.insert(args.begin(), OSTREL_BINARY);
  return args;
}

// Options that let the agent start without any dialog, against a service address where nothing listens.
std::string quietConfig(const std::string& extra = "") {
  return "token=test-token\nteam-id=team-1\nagent-id=agent-1\nname=test agent\napi-host=http://127.0.0.1:9\n" +
         extra;
}

bool waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  return testsupport::Eventually([&] { return std::filesystem::exists(path); }, limit, 20ms);
}

bool waitForText(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
  return testsupport::Eventually([&] { return ReadFile(path).find(text) != std::string::npos; }, limit, 20ms);
}

}  // namespace

TEST(Startup, VersionPrintsTwoLinesEvenWithMissingConfigFile) {
  auto r = RunProcess(agent({"--version", "-f", "/nonexistent/agent.conf"}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Version is 1\\.22\nVersion hash is [0-9a-f]{40}\n|"
                                                 "Version is 1\\.22\nVersion hash was not set during compilation\\.\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Startup, OptionErrorsAndHelpExitTwoWithUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown flag: --bogus\nUsage of ostrel:\n"},
      {{"--threads"}, "flag needs an argument: --threads\nUsage of ostrel:\n"},
      {{"-h"}, "Usage of ostrel:\n"},
      {{"--help"}, "Usage of ostrel:\n"},
  };
  for (const auto& [args, start] : cases) {
    auto r = RunProcess(agent(args));
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  -w, --threads int"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Startup, ConfigFileProblems) {
  TempDir dir;
  auto missing = RunProcess(agent({"-f", dir.File("absent.conf")}));
  EXPECT_EQ(missing.exitCode, 1);
  // Before the log is set up the line still carries the logger's default date prefix.
  EXPECT_TRUE(std::regex_match(missing.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] Unable to read )"
                                                       R"(config fileopen .*absent\.conf: no such file or directory\n)")))
      << missing.err;

  // Something that is not a readable file ends start-up just the same, before any log set-up.
  std::filesystem::create_directory(dir.File("conf.d"));
  auto directory = RunProcess(agent({"-f", dir.File("conf.d")}));
  EXPECT_EQ(directory.exitCode, 1);
  EXPECT_TRUE(std::regex_search(directory.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] Unable to read )"
                                                          R"(config fileread .*conf\.d: is a directory\n$)")))
      << directory.err;

  auto bad = RunProcess(agent({"-f", dir.Write("bad.conf", "token=x\n-v\n")}));
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err.rfind("bad flag syntax: ---v\nUsage of ostrel:\n", 0), 0u) << bad.err;
}

// A file the agent's user may not read. The tests run as root, who reads every file, so the agent runs
// as the unprivileged user "nobody" here.
TEST(Startup, ConfigFileWithoutReadPermissionIsFatal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the agent as another user";
  if (std::system("setpriv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
  const std::string conf = dir.Write("secret.conf", quietConfig());
  std::filesystem::permissions(conf, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto r = RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", OSTREL_BINARY, "-f", conf});
  if (r.err.find("setpriv:") != std::string::npos) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("[FATAL] Unable to read config fileopen " + conf + ": permission denied\n"), std::string::npos)
      << r.err;
}

TEST(Startup, ZeroThreadsStopsAtApiClientConfiguration) {
  TempDir dir;
  auto r = RunProcess(agent({"-f", dir.Write("a.conf", quietConfig("threads=0\n"))}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("[FATAL] Idle connection pool size for API client much be greater than 0\n"), std::string::npos)
      << r.err;
}

TEST(Startup, UnwritableLogFileIsFatal) {
  TempDir dir;
  auto r = RunProcess(agent({"-f", dir.Write("a.conf", quietConfig()), "--logfile=/nonexistent-dir/agent.log"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("[FATAL] Can't log to file /nonexistent-dir/agent.logopen /nonexistent-dir/agent.log: no such "
                       "file or directory"),
            std::string::npos)
      << r.err;
}

TEST(Startup, PidFileWrittenAndRemovedOnSigterm) {
  TempDir dir;
  std::string pidfile = dir.File("agent.pid");
  std::string logfile = dir.File("agent.log");
  // Lines after an empty line are ignored: the zero thread count below must not take effect.
  std::string conf = dir.Write("a.conf", quietConfig("pidfile=" + pidfile + "\nverbose\n\nthreads=0\n"));
  Process p(agent({"-f", conf, "-l", logfile}));
  ASSERT_TRUE(waitForFile(pidfile, 10s)) << p.ErrSoFar();
  // The orderly stop begins once start-up is over; the first NOTICE line comes after that point.
  ASSERT_TRUE(waitForText(logfile, "[NOTICE] Starting Remote Ostrel\n", 10s)) << ReadFile(logfile);
  EXPECT_EQ(ReadFile(pidfile), std::to_string(p.pid()));
  p.Signal(SIGTERM);
  auto r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(pidfile));
  std::string log = ReadFile(logfile);
  EXPECT_NE(log.find("[NOTICE] Starting Remote Ostrel\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[NOTICE] Agent Name: test agent, Agent ID: agent-1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Shutting down after receiving terminated\n"), std::string::npos) << log;
}

TEST(Startup, PidFileOfARunningAgentIsFatalAndKept) {
  TempDir dir;
  std::string pidfile = dir.File("agent.pid");
  Process first(agent({"-f", dir.Write("a.conf", quietConfig("pidfile=" + pidfile + "\n"))}));
  ASSERT_TRUE(waitForFile(pidfile, 10s)) << first.ErrSoFar();
  ASSERT_TRUE(first.WaitForErr("Starting Remote Ostrel", 10s)) << first.ErrSoFar();
  auto r = RunProcess(agent({"-f", dir.Write("b.conf", quietConfig("pidfile=" + pidfile + "\n"))}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("[FATAL] PID file " + pidfile + " already exists\n"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(pidfile), std::to_string(first.pid()));
  // A directory under the name is never taken for a stale file.
  std::string dirName = dir.File("pid.d");
  std::filesystem::create_directory(dirName);
  r = RunProcess(agent({"-f", dir.Write("c.conf", quietConfig("pidfile=" + dirName + "\n"))}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("[FATAL] PID file " + dirName + " already exists\n"), std::string::npos) << r.err;
}

TEST(Startup, StalePidFileIsReplacedWithANotice) {
  // Left behind by a process that has ended, by one that runs another program, or holding no id.
  Process other({"sleep", "30"});
  const std::pair<std::string, std::string> cases[] = {
      {"2147483647", "process 2147483647 is not running"},
      {std::to_string(other.pid()), "process " + std::to_string(other.pid()) + " is not this program"},
      {"garbage", "it holds no process id"},
  };
  for (const auto& [content, reason] : cases) {
    TempDir dir;
    std::string pidfile = dir.Write("agent.pid", content);
    std::string logfile = dir.File("agent.log");
    Process p(agent({"-f", dir.Write("a.conf", quietConfig("pidfile=" + pidfile + "\nlogfile=" + logfile + "\n"))}));
    EXPECT_TRUE(testsupport::Eventually([&] { return ReadFile(pidfile) == std::to_string(p.pid()); }, 10s))
        << content << ReadFile(logfile);
    // A signal during start-up ends the process by that signal; the orderly stop begins once it runs.
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return ReadFile(logfile).find("Starting Remote Ostrel") != std::string::npos; }, 10s))
        << ReadFile(logfile);
    EXPECT_NE(ReadFile(logfile).find("[NOTICE] Replacing stale PID file " + pidfile + ": " + reason + "\n"),
              std::string::npos)
        << ReadFile(logfile);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(pidfile));
  }
}

TEST(Startup, RestartAfterSigkillReusesTheLeftPidFile) {
  TempDir dir;
  std::string pidfile = dir.File("agent.pid");
  std::string conf = dir.Write("a.conf", quietConfig("pidfile=" + pidfile + "\n"));
  pid_t killed = 0;
  {
    Process first(agent({"-f", conf}));
    ASSERT_TRUE(first.WaitForErr("Starting Remote Ostrel", 10s)) << first.ErrSoFar();
    killed = first.pid();
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(10s).signal, SIGKILL);
  }
  ASSERT_EQ(ReadFile(pidfile), std::to_string(killed));  // left behind, as after a crash
  Process second(agent({"-f", conf}));
  ASSERT_TRUE(second.WaitForErr("Starting Remote Ostrel", 10s)) << second.ErrSoFar();
  EXPECT_NE(second.ErrSoFar().find("[NOTICE] Replacing stale PID file " + pidfile + ": process " +
                                   std::to_string(killed) + " is not running\n"),
            std::string::npos)
      << second.ErrSoFar();
  EXPECT_EQ(ReadFile(pidfile), std::to_string(second.pid()));
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(30s).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(pidfile));
}

// A service manager stopping the agent while start-up still waits for the service (here: the team list)
// ends it at once, by the signal it sent, instead of leaving the signal for after start-up.
TEST(Startup, ShutdownSignalDuringStartupEndsTheAgentByThatSignal) {
  testsupport::FakeService svc;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  svc.Handle("GET", "/account", [&](const testsupport::RecordedRequest&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return release; });
    return testsupport::Reply(200, R"({"data":{"teams":[{"id":"t1","name":"One"}]}})");
  });
  struct Release {  // before the service goes, so its destructor never waits on a held handler
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
  } releaseOnExit{mu, cv, release};

  TempDir dir;
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    svc.ClearRequests();
    Process p(agent({"--token=tok", "--skip-configfile", "--api-host=" + svc.BaseUrl(),
                     "--file-cache-dir=" + dir.File("cache")}));
    ASSERT_TRUE(svc.WaitForRequests("GET", "/account", 1, 10s)) << p.ErrSoFar();
    const auto sent = std::chrono::steady_clock::now();
    p.Signal(sig);
    auto r = p.Wait(10s);
    EXPECT_FALSE(r.timedOut) << sig;
    EXPECT_EQ(r.signal, sig) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s) << sig;
  }
}

TEST(Startup, SpoolBoundsBelowOneAreFatal) {
  TempDir dir;
  const std::string conf = dir.Write("a.conf", quietConfig());
  for (const char* bound : {"--spool-max-mb=0", "--spool-max-hours=-1"}) {
    auto r = RunProcess(agent({"-f", conf, "--spool-dir=" + dir.File("spool"), bound}));
    EXPECT_EQ(r.exitCode, 1) << bound;
    EXPECT_NE(r.err.find("[FATAL] spool-max-mb and spool-max-hours must be at least 1"), std::string::npos)
        << bound << "\n" << r.err;
  }
}

TEST(Startup, ASecondAgentOnTheSameSpoolRunsFromMemoryAndSaysWhy) {
  TempDir dir;
  const std::string conf = dir.Write("a.conf", quietConfig());
  const std::string spool = "--spool-dir=" + dir.File("spool");
  Process first(agent({"-f", conf, spool}));
  ASSERT_TRUE(first.WaitForErr("[NOTICE] Starting Remote Ostrel\n", 10s)) << first.ErrSoFar();
  Process second(agent({"-f", conf, spool}));
  ASSERT_TRUE(second.WaitForErr("[NOTICE] Starting Remote Ostrel\n", 10s)) << second.ErrSoFar();
  EXPECT_NE(second.ErrSoFar().find("[ERROR] Result spool " + dir.File("spool") +
                                   " cannot be used, results are kept in memory only: " + dir.File("spool") +
                                   " is in use by another agent running on this host\n"),
            std::string::npos)
      << second.ErrSoFar();
  EXPECT_EQ(first.ErrSoFar().find("Result spool"), std::string::npos) << first.ErrSoFar();  // the holder goes on
  for (Process* p : {&second, &first}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(30s).exitCode, 0);
  }
}
