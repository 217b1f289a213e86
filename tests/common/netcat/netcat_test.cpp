#include "common/netcat/netcat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "support/fake_tools.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using testsupport::LogCapture;

using common::netcat::Netcat;
using common::utils::Context;

TEST(Netcat, FeedsTestAndPassesExactArguments) {
  testsupport::FakeTools tools;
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
  const Case cases[] = {
      {1, "exit status 1, refused\n", false},
      {13, "exit status 13, refused\n", false},
      {2, "", true},
  };
  for (const auto& c : cases) {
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
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string ReceiveOnce() {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return "";
    std::string got;
    char buf[64];
    ssize_t n;
    // Closing after the four probe bytes lets nc end at once instead of idling out its -w time.
    while (got.size() < 4 && (n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(c);
    return got;
  }
};

TEST(Netcat, RealNcAgainstLoopback) {
  Listener open;
  auto received = std::async(std::launch::async, [&] { return open.ReceiveOnce(); });
  auto [text, err] = Netcat(std::make_shared<Context>(), "127.0.0.1", std::to_string(open.port));
  if (err && err.text.find("executable file not found") != std::string::npos) GTEST_SKIP() << "no nc";
  EXPECT_FALSE(err) << err.text;
  ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(received.get(), "test");

  auto [closed, err2] = Netcat(std::make_shared<Context>(), "127.0.0.1", std::to_string(testsupport::FreePort()));
  EXPECT_FALSE(err2);
  EXPECT_EQ(closed.rfind("exit status 1, ", 0), 0u) << closed;
}

}  // namespace
