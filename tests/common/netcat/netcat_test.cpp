/*
 * Runs Netcat against scripted programs named nc, and once against the real one, and checks the
 * text and error it returns. FakeTools puts a shell script under the name nc for one test, so the
 * test chooses the exit status, the output and what happens to the input. A LogCapture has to
 * exist before the call whose log lines are read. The last test receives on a second thread and
 * skips itself where nc is not installed.
 */
#include "common/netcat/netcat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "support/fake_tools.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"

namespace {

using testsupport::LogCapture;

using common::netcat::Netcat;
using common::utils::Context;

TEST(Netcat, FeedsTestAndPassesExactArguments) {
  testsupport::FakeTools tools;
  // The script brackets each argument and then copies its input, so one string shows both the
  // argument boundaries and the bytes fed in: "-w 2" arrives as a single argument, and "test" has
  // no newline after it.
  tools.Script("nc", R"(for a in "$@"; do printf '[%s]' "$a"; done; cat)");
  auto [text, err] = Netcat(std::make_shared<Context>(), "192.0.2.7", "8443");
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(text, "[-w 2][192.0.2.7][8443]test");
}

TEST(Netcat, StatusOneFamilyIsAnAnswerOthersAreFailures) {
  testsupport::FakeTools tools;
  struct Case {
    int status;
    std::string text;
    bool failed;
  };
  // Status 13 is handled like 1: the status and the tool's output become the text, with no error.
  // Status 2 is a failure, and its output is dropped.
  const Case cases[] = {
      {1, "exit status 1, refused\n", false},
      {13, "exit status 13, refused\n", false},
      {2, "", true},
  };
  for (const auto& c : cases) {
    // Reading all the input first makes the exit status the only thing that varies between cases.
    // The message goes to stderr, so finding it in the text shows that stderr is captured too.
    tools.Script("nc", "cat >/dev/null; echo refused >&2; exit " + std::to_string(c.status));
    LogCapture log;
    auto [text, err] = Netcat(std::make_shared<Context>(), "10.1.1.1", "80");
    EXPECT_EQ(text, c.text) << c.status;
    EXPECT_EQ(static_cast<bool>(err), c.failed) << c.status;
    bool logged = log.All().find("[DEBUG] Could not complete diagnosic netcat to 10.1.1.1: exit status 2") !=
                  std::string::npos;
    EXPECT_EQ(logged, c.failed) << log.All();
  }
}

TEST(Netcat, ToolThatIgnoresItsInputDoesNotHurtTheAgent) {
  testsupport::FakeTools tools;
  // Closing stdin unread can leave the writer with a pipe that has no reader, where a write raises
  // SIGPIPE and by default ends the process. The timing varies, hence several rounds.
  tools.Script("nc", "exec 0<&-; echo closed");
  for (int n = 0; n < 5; ++n) {
    auto [text, err] = Netcat(std::make_shared<Context>(), "127.0.0.1", "1");
    EXPECT_FALSE(err);
    EXPECT_EQ(text, "closed\n");
  }
}

TEST(Netcat, MissingToolIsLoggedAtDebugOnly) {
  testsupport::FakeTools tools(/*only=*/true);
  LogCapture log;
  auto [text, err] = Netcat(std::make_shared<Context>(), "127.0.0.1", "80");
  EXPECT_TRUE(err);
  EXPECT_EQ(text, "");
  EXPECT_NE(log.All().find("[DEBUG] Could not complete diagnosic netcat to 127.0.0.1: exec: \"nc\""), std::string::npos);
  EXPECT_EQ(log.All().find("[ERROR]"), std::string::npos);
}

// A listening loopback socket that reports the first bytes one connection sends.
struct Listener {
  std::string ReceiveOnce() {
    common::utils::UniqueFd c = listener.Accept();
    // Closing after the four probe bytes lets nc end at once instead of idling out its -w time.
    return c ? testsupport::ReadUpTo(c.Get(), 4) : "";
  }
  const testsupport::LoopbackListener listener{4};
  // Must stay below listener: members are initialised in declaration order, and this one reads the
  // port from it.
  const int port = listener.Port();
};

TEST(Netcat, RealNcAgainstLoopback) {
  Listener open;
  // Netcat blocks until nc ends, and nc ends early only when the listener closes, so receiving
  // needs its own thread.
  auto received = std::async(std::launch::async, [&] { return open.ReceiveOnce(); });
  auto [text, err] = Netcat(std::make_shared<Context>(), "127.0.0.1", std::to_string(open.port));
  if (err && err.text.find("executable file not found") != std::string::npos) GTEST_SKIP() << "no nc";
  EXPECT_FALSE(err) << err.text;
  ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(received.get(), "test");

  // Nothing listens on this port, and the refused connection counts as an answer, not an error.
  auto [closed, err2] = Netcat(std::make_shared<Context>(), "127.0.0.1", std::to_string(testsupport::FreePort()));
  EXPECT_FALSE(err2);
  EXPECT_EQ(closed.rfind("exit status 1, ", 0), 0u) << closed;
}

}  // namespace
