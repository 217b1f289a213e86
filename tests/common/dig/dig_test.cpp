/*
 * Checks how a run of dig becomes a text and an error, mostly with a script in place of the tool
 * and once with the real program. The scripts fix output and exit status, so argument passing,
 * dropped output and logging are tested without a network. A log capture has to exist before the
 * call whose lines it should see.
 */
#include "common/dig/dig.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "common/log/log.h"
#include "common/ping/command.h"
#include "support/fake_tools.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using testsupport::LogCapture;

using common::dig::Dig;
using common::utils::Context;

TEST(Dig, RunsWithTheHostAsOnlyArgument) {
  testsupport::FakeTools tools;
  // Prints the argument count, each argument in brackets and a line on standard error. The
  // expected text holds all three, so both streams are collected, and a host that looks like an
  // option still arrives as one argument.
  tools.Script("dig", R"(echo "$#"; printf '[%s]\n' "$@"; echo ';; ANSWER SECTION:' >&2)");
  auto [text, err] = Dig(std::make_shared<Context>(), "-f/etc/passwd");
  EXPECT_FALSE(err);
  EXPECT_EQ(text, "1\n[-f/etc/passwd]\n;; ANSWER SECTION:\n");
}

TEST(Dig, NonZeroStatusGivesNoTextAndLogsOutsideStatusOneFamily) {
  testsupport::FakeTools tools;
  // Status 10 goes unlogged like 1: both error texts begin with "exit status 1". Status 9 does
  // not, and is logged.
  const std::pair<int, bool> cases[] = {{1, false}, {10, false}, {9, true}};
  for (auto [status, logged] : cases) {
    tools.Script("dig", "echo partial; exit " + std::to_string(status));
    // A fresh capture for each case keeps an earlier line from counting as seen.
    LogCapture log;
    auto [text, err] = Dig(std::make_shared<Context>(), "host.invalid");
    EXPECT_EQ(text, "");
    EXPECT_EQ(err.text, "exit status " + std::to_string(status));
    bool seen = log.All().find("[ERROR] Could not complete diagnosic dig to host.invalid: exit status") !=
                std::string::npos;
    EXPECT_EQ(seen, logged) << status;
  }
}

TEST(Dig, MissingToolIsLoggedAtError) {
  testsupport::FakeTools tools(/*only=*/true);
  LogCapture log;
  auto [text, err] = Dig(std::make_shared<Context>(), "example.invalid");
  EXPECT_TRUE(err);
  EXPECT_NE(log.All().find("[ERROR] Could not complete diagnosic dig to example.invalid: exec: \"dig\""),
            std::string::npos);
}

// The real tool against a resolver address where nothing listens: it answers fast with status 9.
TEST(Dig, RealDigReportsUnreachableServer) {
  auto r = common::ping::RunCommand(std::make_shared<Context>(),
                                    {"dig", "@127.0.0.1", "-p", std::to_string(testsupport::FreePort()), "+tries=1",
                                     "+time=2", "localhost"});
  // A machine without dig skips the test instead of failing it.
  if (r.err.text.find("executable file not found") != std::string::npos) GTEST_SKIP() << "no dig";
  EXPECT_EQ(r.err.text, "exit status 9") << r.output;
  EXPECT_NE(r.output.find("no servers could be reached"), std::string::npos) << r.output;
}

}  // namespace
