// The real agent binary against the local service simulator (tools/ostrel-sim): JSON log lines over a
// whole run, and the self-check passing and failing.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "common/utils/json.h"
#include "support/agent_run.h"
#include "support/loopback_target.h"
#include "support/process.h"
#include "support/simulator.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using common::utils::ParseJson;
using common::utils::Value;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::Simulator;
using testsupport::TempDir;

namespace {

// The work items of a run share the test id json-logs, which the log check below expects in
// test_id; the step number and the target URL are what differ.
Value workItem(int step, const std::string& url) { return testsupport::GetStep("json-logs", step, url); }

// A final newline adds no entry, but an empty line in the middle is kept: "a\n\nb\n" gives "a", ""
// and "b". A stray blank line in the agent's output therefore reaches the checks like any other
// line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A PATH directory holding only the named tools (links to a real program: the check looks, never runs).
std::string toolDir(const TempDir& dir, std::initializer_list<const char*> tools) {
  // An existing directory is fine here, but create_symlink throws when the link is already there,
  // so one TempDir can be given a tool name only once.
  std::filesystem::create_directories(dir.path() / "bin");
  for (const char* t : tools) std::filesystem::create_symlink("/bin/true", dir.path() / "bin" / t);
  return (dir.path() / "bin").string();
}

}  // namespace

TEST(Operating, EveryLogLineOfARunIsJsonWithTimeLevelAndMessage) {
  testsupport::LoopbackTarget target;
  TempDir dir;
  // The second step goes to loopback port 1, where a refused connection is expected, so the log
  // covers a step that reaches its target and one that does not.
  Simulator sim(dir, {workItem(1, target.Url("/ok")), workItem(2, "http://127.0.0.1:1/refused")});
  // The format comes from the config file, as an operator's unit would set it.
  std::string config = dir.Write("ostrel.conf", "log-format=json\ntoken=sim-token\nteam-id=sim-team\n");
  // Format, token and team id are given only in the file, so JSON lines in the log also show that
  // the file was read.
  Process agent({OSTREL_BINARY, "-f", config, "-v", "--agent-id=agent-json", "--name=json agent",
                 "--api-host=" + sim.BaseUrl(), "--file-cache-dir=" + dir.File("cache"),
                 "--pidfile=" + dir.File("agent.pid"), "-l", dir.File("agent.log")});
  // A status without the done field counts as not done, so the wait goes on until the simulator
  // reports it or 60 seconds pass.
  ASSERT_TRUE(sim.WaitFor([](const Value& s) { return s.value("done", false); }, 60s)) << ReadFile(dir.File("agent.log"));
  // The log is read only after the agent has ended, so the lines it writes while stopping are
  // checked too.
  agent.Signal(SIGTERM);
  auto stopped = agent.Wait(60s);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;

  const std::string log = ReadFile(dir.File("agent.log"));
  // regex_match needs the whole string to fit: 2021-06-09T10:18:14.123Z passes, while a time
  // without exactly three fraction digits, or with +00:00 in place of Z, fails.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  const std::set<std::string> levels = {"DEBUG", "INFO", "NOTICE", "WARN", "ERROR"};
  size_t count = 0, steps = 0, withUrl = 0;
  for (const auto& line : lines(log)) {
    ++count;
    auto parsed = ParseJson(line);
    ASSERT_FALSE(parsed.err) << parsed.err.text << ": " << line;
    const Value& j = parsed.value;
    ASSERT_TRUE(j.is_object()) << line;
    ASSERT_TRUE(j.contains("time") && j["time"].is_string()) << line;
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), rfc3339)) << line;
    EXPECT_TRUE(levels.count(j.value("level", ""))) << line;
    ASSERT_TRUE(j.contains("msg") && j["msg"].is_string()) << line;
    if (j.value("msg", "").rfind("Executing step", 0) == 0) {
      ++steps;
      EXPECT_EQ(j.value("test_id", ""), "json-logs") << line;
      EXPECT_TRUE(j.contains("step") && j["step"].is_number()) << line;
    }
    if (j.contains("url")) ++withUrl;
  }
  // An empty log would pass the loop without a single check; these totals rule that out.
  EXPECT_GT(count, 10u) << log;
  EXPECT_EQ(steps, 2u) << log;
  EXPECT_GT(withUrl, 0u) << log;  // the uploads' debug lines
  // The token is masked as in text lines; being short, it shows none of its characters.
  EXPECT_EQ(log.find("sim-token"), std::string::npos);
  // The mask keeps the token's length: sim-token has nine characters and becomes nine x. The
  // closing quote in the pattern shows that nothing follows the mask.
  EXPECT_NE(log.find(R"("msg":"API Bearer Token - xxxxxxxxx")"), std::string::npos) << log;
}

// Standard output and error read together, as the journal and container runtimes read them: with the JSON
// format every line is a JSON object, the first start's configuration display included, and the README's
// jq line reads them without an error.
TEST(Operating, JsonFormatMakesEveryLineOfBothStreamsJson) {
  TempDir dir;
  Simulator sim(dir, {workItem(1, "http://127.0.0.1:1/refused")});
  // The shell gets the binary as $0 and the options as $@. Because exec replaces the shell,
  // SIGTERM goes to the agent itself and the exit code read below is the agent's own.
  Process agent({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", OSTREL_BINARY, "--log-format=json", "--skip-configfile",
                 "--token=sim-token", "--team-id=sim-team", "--agent-id=agent-json", "--api-host=" + sim.BaseUrl(),
                 "--file-cache-dir=" + dir.File("cache")});
  ASSERT_TRUE(sim.WaitFor([](const Value& s) { return s.value("done", false); }, 60s)) << agent.OutSoFar();
  agent.Signal(SIGTERM);
  auto stopped = agent.Wait(60s);
  ASSERT_EQ(stopped.exitCode, 0) << stopped.out;

  size_t count = 0;
  // Stays null unless the configuration line turns up, which the is_object check after the loop
  // then reports.
  Value display;
  for (const auto& line : lines(stopped.out)) {
    ++count;
    auto parsed = ParseJson(line);
    ASSERT_FALSE(parsed.err) << parsed.err.text << ": " << line;
    ASSERT_TRUE(parsed.value.is_object()) << line;
    if (parsed.value.value("msg", "") == "Current Configuration:") display = parsed.value;
  }
  EXPECT_GT(count, 5u) << stopped.out;
  ASSERT_TRUE(display.is_object()) << stopped.out;
  EXPECT_EQ(display["agent-id"], "agent-json");
  // The command line above sets no thread count, so this is the agent's default.
  EXPECT_EQ(display["threads"], 10);
  EXPECT_EQ(display["token"], "xxxxxxxxx");  // short: masked whole

  const std::string log = dir.Write("both-streams.log", stopped.out);
  // jq ends with an error on input it can't parse, but with 0 when no line matches the filter, so
  // a run without warnings passes as well.
  auto jq = testsupport::RunProcess(
      {"/bin/sh", "-c", "jq -c 'select(.level == \"ERROR\" or .level == \"WARN\")' < \"$0\"", log}, 30s);
  EXPECT_EQ(jq.exitCode, 0) << jq.err;
}

TEST(Operating, CheckPassesAgainstTheSimulatorWithoutStartingTheAgent) {
  TempDir dir;
  Simulator sim(dir, {});
  // PATH is replaced as a whole, so the tool rows depend on the three links and not on what the
  // machine has installed.
  auto r = testsupport::RunProcess({OSTREL_BINARY, "--check", "--token=sim-token", "--team-id=sim-team",
                                    "--api-host=" + sim.BaseUrl(), "--file-cache-dir=" + dir.File("cache")},
                                   60s, {{"PATH", toolDir(dir, {"ping", "nc", "dig"})}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  auto rows = lines(r.out);
  EXPECT_EQ(rows.size(), 12u) << r.out;
  // The status column is six characters wide, "ok" with four spaces or "FAIL" with two, so
  // comparing the start of a row is enough.
  for (const auto& row : rows) EXPECT_EQ(row.rfind("ok    ", 0), 0u) << row;
  EXPECT_NE(r.out.find("token accepted, status 200"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sim-token"), std::string::npos) << r.out;
  Value status = sim.Status();
  // The default of 1 makes a missing counter fail the test: pull at 0 with no peek gives 1, not 0.
  EXPECT_EQ(status["fetches"].value("pull", 1.0) + status["fetches"].value("peek", 1.0), 0) << status.dump();
  EXPECT_TRUE(status["violations"].empty()) << status.dump();
}

TEST(Operating, CheckFailsWithTheCauseAndWhatToDo) {
  TempDir dir;
  Simulator sim(dir, {});
  // A path below a regular file can't be created as a directory, whatever user runs the test, so
  // plain/cache fails reliably.
  std::string plain = dir.Write("plain", "a file, not a directory");
  // One run holds four causes: a config file that isn't there, a token other than the simulator's,
  // a cache path below a file, and a PATH without nc. The credentials row is still expected to
  // pass, so a refused token shows up in the service row alone.
  auto r = testsupport::RunProcess({OSTREL_BINARY, "--check", "-f", dir.File("missing.conf"), "--token=stale-token",
                                    "--team-id=sim-team", "--api-host=" + sim.BaseUrl(),
                                    "--file-cache-dir=" + plain + "/cache", "--disable-spool", "--debug"},
                                   60s, {{"PATH", toolDir(dir, {"ping", "dig"})}});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  for (const char* failing : {"FAIL  config file", "FAIL  service", "FAIL  file-cache-dir", "FAIL  tool nc"})
    EXPECT_NE(r.out.find(failing), std::string::npos) << failing << "\n" << r.out;
  for (const char* passing : {"ok    credentials", "ok    clock", "ok    spool-dir", "ok    tool dig"})
    EXPECT_NE(r.out.find(passing), std::string::npos) << passing << "\n" << r.out;
  // Every failure is followed by one line of advice.
  auto rows = lines(r.out);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].rfind("FAIL", 0) != 0) continue;
    // A FAIL in the last row has no advice after it; this stops the test there, before rows[i + 1]
    // would read past the end.
    ASSERT_LT(i + 1, rows.size());
    EXPECT_NE(rows[i + 1].find("-> "), std::string::npos) << rows[i + 1];
  }
  EXPECT_NE(r.out.find("status port"), std::string::npos) << r.out;  // --debug: the status port is checked
}
