/*
 * Checks how RunCommand starts a tool and reports its output and end, and how Ping builds on that
 * with fixed arguments, logging and cancellation. The tools are short shell scripts that FakeTools
 * installs by name, so each exit status or signal is produced on demand. Only the last test needs
 * a real ping, and it skips itself where there is none.
 */
#include "common/ping/ping.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/ping/command.h"
#include "support/fake_tools.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using testsupport::LogCapture;

using common::ping::Ping;
using common::ping::RunCommand;
using common::utils::Context;

TEST(Ping, PassesExactArgumentsWithoutAShell) {
  testsupport::FakeTools tools;
  // Printing the count before the bracketed arguments shows that the host stays one argument. Had
  // a shell parsed it, the semicolon and $(id) would have changed the output.
  tools.Script("ping", R"(echo "$#"; for a in "$@"; do echo "[$a]"; done)");
  auto ctx = std::make_shared<Context>();
  auto [text, err] = Ping(ctx, "127.0.0.1; touch pwned $(id)", 5);
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(text, "2\n[-c 5]\n[127.0.0.1; touch pwned $(id)]\n");

  // An empty host is still passed on as an argument of its own, so the count stays 2.
  auto [empty, err2] = Ping(ctx, "", 5);
  EXPECT_FALSE(err2);
  EXPECT_EQ(empty, "2\n[-c 5]\n[]\n");
}

TEST(RunCommand, CapturesOutputAndErrorInOrder) {
  testsupport::FakeTools tools;
  // Alternating between stdout and stderr checks that both go to one destination; two pipes read
  // separately could not guarantee this order.
  tools.Script("mixed", "echo one; echo two >&2; echo three; echo four >&2");
  auto r = RunCommand(std::make_shared<Context>(), {"mixed"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "one\ntwo\nthree\nfour\n");
}

TEST(RunCommand, ReportsStatusSignalAndStartFailure) {
  testsupport::FakeTools tools(/*only=*/true);
  tools.Script("status3", "echo out; exit 3");
  // $$ is the script's own process, so it ends by SIGTERM and has no exit status to report.
  tools.Script("selfkill", "kill -TERM $$");
  // A null context is accepted here, and output written before a failing exit is kept next to the
  // error.
  auto r = RunCommand(nullptr, {"status3"});
  EXPECT_EQ(r.err.text, "exit status 3");
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(RunCommand(nullptr, {"selfkill"}).err.text, "signal: terminated");
  EXPECT_EQ(RunCommand(nullptr, {"absent-tool"}).err.text,
            "exec: \"absent-tool\": executable file not found in $PATH");
}

TEST(Ping, LogsFailuresExceptStatusOneFamily) {
  struct Case {
    int status;
    bool logged;
  };
  // The error is returned for all four statuses and the output is dropped; only the logging
  // differs. 12 goes with 1, while 2 and 68 are logged.
  const Case cases[] = {{1, false}, {12, false}, {2, true}, {68, true}};
  testsupport::FakeTools tools;
  for (const auto& c : cases) {
    tools.Script("ping", "echo no answer; exit " + std::to_string(c.status));
    LogCapture log;
    auto [text, err] = Ping(std::make_shared<Context>(), "10.0.0.1", 5);
    EXPECT_EQ(text, "") << c.status;
    EXPECT_EQ(err.text, "exit status " + std::to_string(c.status));
    std::string want = "[ERROR] Could not complete diagnosic ping to 10.0.0.1: exit status " + std::to_string(c.status);
    EXPECT_EQ(log.All().find(want) != std::string::npos, c.logged) << c.status << ": " << log.All();
  }
}

TEST(Ping, MissingToolIsLoggedAtError) {
  testsupport::FakeTools tools(/*only=*/true);
  LogCapture log;
  auto [text, err] = Ping(std::make_shared<Context>(), "", 5);
  EXPECT_TRUE(err);
  EXPECT_EQ(text, "");
  EXPECT_NE(log.All().find("[ERROR] Could not complete diagnosic ping to : exec: \"ping\": executable file not found"),
            std::string::npos)
      << log.All();
}

TEST(Ping, CancellingTheContextKillsTheTool) {
  testsupport::FakeTools tools;
  // The helper `sleep` inherits the output pipe; it must go too, or reading would wait for it.
  tools.Script("ping", "echo $$ > \"" + tools.File("started") + "\"; sleep 30; echo late");
  auto ctx = std::make_shared<Context>();
  // Cancelling waits for the file the script writes, so it hits a running tool and not one still
  // being started. After 10 seconds it cancels anyway, which keeps the test from hanging.
  std::jthread canceller([&, started = tools.File("started")] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline)
      ctx->WaitCancelled(std::chrono::milliseconds(10));
    ctx->Cancel();
  });
  auto begin = std::chrono::steady_clock::now();
  auto [text, err] = Ping(ctx, "192.0.2.1", 5);
  // The bound lies between the 10 second limit of the canceller and the 30 seconds of the sleep,
  // so it holds only if the sleep was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
  EXPECT_EQ(err.text, "signal: killed");
  EXPECT_EQ(text, "");
}

TEST(Ping, RealPingOfLoopback) {
  auto [text, err] = Ping(std::make_shared<Context>(), "127.0.0.1", 1);
  if (err && err.text.find("executable file not found") != std::string::npos) GTEST_SKIP() << "no ping";
  ASSERT_FALSE(err) << err.text << text;
  EXPECT_NE(text.find("1 received"), std::string::npos) << text;
}

}  // namespace
