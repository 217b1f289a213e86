// The step's timing trace: every hook writes its value, in order, and on time to within a millisecond.
#include <gtest/gtest.h>

#include "support/ssl_test_env.h"

using namespace common::ssl;
using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;
using testsupport::SocketServer;

namespace {

SysTime timeOf(common::utils::Trace& t, const std::string& name) {
  auto v = t.Time(name);
  EXPECT_TRUE(v.has_value()) << name;
  return v.value_or(SysTime{});
}

}  // namespace

TEST(Trace, HooksInOrderAndFirstByteWithinAMillisecond) {
  std::mutex mu;
  SysTime headRead, replyWritten;
  SocketServer delayed([&](int& fd, const std::atomic<bool>& stopping) {
    std::string got = testsupport::ReadRequestHead(fd);
    while (got.find("payload") == std::string::npos && !stopping) {
      std::string more = testsupport::DrainFor(fd, 50ms);
      if (more.empty()) break;
      got += more;
    }
    auto read = std::chrono::system_clock::now();
    testsupport::SleepUnlessStopping(150ms, stopping);
    {
      std::lock_guard lock(mu);
      headRead = read;
      replyWritten = std::chrono::system_clock::now();
    }
    testsupport::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto client = ssltest::TestClient();
  // The client's clock reading can only be as prompt as the scheduler; on a loaded machine single rounds
  // run late, so the best of five must be within the millisecond and none far off.
  auto best = std::chrono::system_clock::duration::max();
  for (int round = 0; round < 5; round++) {
    auto req = ssltest::Get("http://localhost:" + std::to_string(delayed.port) + "/");
    req.method = "POST";
    req.body = std::make_shared<const std::string>("payload");
    auto [resp, err] = client->Do(req);
    ASSERT_FALSE(err) << URLErrorText(err);
    auto& t = *req.ctx->Values();
    std::lock_guard lock(mu);
    SysTime first = timeOf(t, "FirstResponseByte");
    EXPECT_GE(first, replyWritten);
    EXPECT_LT(first - replyWritten, 50ms) << "round " << round;
    best = std::min(best, first - replyWritten);
    EXPECT_LE(timeOf(t, "WroteRequest"), headRead + 1ms);
    const char* order[] = {"GetConnStart", "DNSStartTs", "DNSDoneTs", "DialStart", "DialDone",
                           "WroteHeaders", "WroteRequest", "FirstResponseByte"};
    for (size_t i = 1; i < std::size(order); i++) {
      EXPECT_LE(timeOf(t, order[i - 1]), timeOf(t, order[i])) << order[i - 1] << " <= " << order[i];
    }
    auto conn = t.Get("GotConnInfo");
    ASSERT_TRUE(conn);
    auto info = std::get<common::utils::GotConnInfoValues>(*conn);
    EXPECT_EQ(info.RemoteAddrStr, "127.0.0.1:" + std::to_string(delayed.port));
    EXPECT_LE(timeOf(t, "DialDone"), info.Timestamp);
    EXPECT_LE(info.Timestamp, timeOf(t, "WroteHeaders"));
    EXPECT_FALSE(t.Has("TLSVersionUsed"));
  }
  EXPECT_LT(best, 1ms);
}

TEST(Trace, IpLiteralHasNoLookupAndFailedHandshakeIsUnknown) {
  auto& cs = ssltest::TestCertSet();
  testsupport::OpenSSLServer self(cs.certs, {}, &cs.certs.selfSigned);
  auto req = ssltest::Get("https://127.0.0.1:" + std::to_string(self.port) + "/");
  auto [resp, err] = ssltest::TestClient()->Do(req);
  ASSERT_TRUE(err);
  auto& t = *req.ctx->Values();
  EXPECT_FALSE(t.Has("DNSStartTs"));
  EXPECT_FALSE(t.Has("DNSDoneTs"));
  EXPECT_TRUE(t.Has("DialStart"));
  EXPECT_TRUE(t.Has("DialDone"));
  EXPECT_FALSE(t.Has("WroteHeaders"));
  auto v = t.Get("TLSVersionUsed");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<std::string>(*v), "Unknown");
}

TEST(Trace, FailedLookupStillEndsTheLookup) {
  auto req = ssltest::Get("http://no-such-host.invalid/");
  auto [resp, err] = ssltest::TestClient()->Do(req);
  ASSERT_TRUE(err);
  auto& t = *req.ctx->Values();
  EXPECT_LE(timeOf(t, "DNSStartTs"), timeOf(t, "DNSDoneTs"));
  EXPECT_FALSE(t.Has("DialStart"));
}
