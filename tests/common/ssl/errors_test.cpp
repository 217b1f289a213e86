// Each row of the failure mapping, provoked against a real local peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/loopback_listener.h"
#include "support/recording_proxy.h"
#include "support/ssl_test_env.h"

using namespace common::ssl;
using namespace std::chrono_literals;
using common::utils::Error;
using common::utils::ErrorKind;
using testsupport::SocketServer;

namespace {

std::string port(int p) { return std::to_string(p); }

Error doGet(const std::string& url, std::shared_ptr<Client> client = nullptr) {
  if (!client) client = ssltest::TestClient();
  auto [resp, err] = client->Do(ssltest::Get(url));
  return err;
}

}  // namespace

TEST(FailureMapping, ConnectionRefused) {
  int p = testsupport::FreePort();
  Error e = doGet("http://127.0.0.1:" + port(p) + "/");
  EXPECT_EQ(e.kind, ErrorKind::Network);
  EXPECT_EQ(e.text, "dial tcp 127.0.0.1:" + port(p) + ": connect: connection refused");
  EXPECT_EQ(e.op, "dial");
  EXPECT_EQ(e.addr, "127.0.0.1:" + port(p));
  EXPECT_FALSE(e.timeout);
  EXPECT_FALSE(e.temporary);
  EXPECT_EQ(e.urlOp, "Get");
  EXPECT_EQ(URLErrorText(e), "Get \"http://127.0.0.1:" + port(p) + "/\": " + e.text);
  EXPECT_TRUE(CheckShouldRetryTLS(e));
}

TEST(FailureMapping, DnsFailure) {
  Error e = doGet("http://no-such-host.invalid/");
  EXPECT_EQ(e.kind, ErrorKind::Dns);
  EXPECT_EQ(e.dnsName, "no-such-host.invalid");
  EXPECT_EQ(e.text, "lookup no-such-host.invalid: no such host");
}

TEST(FailureMapping, ResetAfterRequestAndDuringHandshake) {
  SocketServer resetter([](int& fd, const std::atomic<bool>&) {
    testsupport::DrainFor(fd, 100ms);
    testsupport::CloseWithReset(fd);
  });
  for (const std::string scheme : {"http", "https"}) {
    Error e = doGet(scheme + "://127.0.0.1:" + port(resetter.port) + "/");
    EXPECT_EQ(e.kind, ErrorKind::Network) << scheme << ": " << e.text;
    EXPECT_EQ(e.op, "read") << scheme;
    EXPECT_TRUE(e.temporary);
    EXPECT_FALSE(e.timeout);
    EXPECT_NE(e.text.find("->127.0.0.1:" + port(resetter.port) + ": read: connection reset by peer"),
              std::string::npos)
        << e.text;
    EXPECT_TRUE(CheckShouldRetryTLS(e)) << scheme;
  }
}

TEST(FailureMapping, EndOfStream) {
  // Closed during the handshake: the bare end-of-stream, which the TLS fallback retries.
  SocketServer closer([](int& fd, const std::atomic<bool>&) {
    // Read all the client sent (unread data would turn the close into a reset), then close.
    testsupport::DrainFor(fd, 100ms);
  });
  Error hs = doGet("https://127.0.0.1:" + port(closer.port) + "/");
  EXPECT_EQ(hs.kind, ErrorKind::Eof) << hs.text;
  EXPECT_EQ(hs.text, "EOF");
  EXPECT_TRUE(CheckShouldRetryTLS(UnwrapURLError(hs)));
  // Closed after reading the request, nothing answered.
  Error http = doGet("http://127.0.0.1:" + port(closer.port) + "/");
  EXPECT_EQ(http.kind, ErrorKind::Eof);
  EXPECT_EQ(http.text, "EOF");
}

TEST(FailureMapping, ShortBodyIsABodyErrorWithTheResponse) {
  SocketServer shortBody([](int& fd, const std::atomic<bool>&) {
    testsupport::ReadRequestHead(fd);
    testsupport::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  auto [resp, err] = ssltest::TestClient()->Do(ssltest::Get("http://127.0.0.1:" + port(shortBody.port) + "/"));
  EXPECT_FALSE(err);
  EXPECT_EQ(resp.statusCode, 200);
  EXPECT_EQ(resp.body, "0123456789");
  EXPECT_EQ(resp.bodyErr.kind, ErrorKind::UnexpectedEof);
  EXPECT_EQ(resp.bodyErr.text, "unexpected EOF");
}

TEST(FailureMapping, GarbageResponse) {
  for (const std::string reply : {"garbage\r\n\r\n", "HTTP/1.1 abc Nope\r\n\r\n", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n"}) {
    SocketServer garbage([reply](int& fd, const std::atomic<bool>&) {
      testsupport::ReadRequestHead(fd);
      testsupport::WriteAll(fd, reply);
    });
    Error e = doGet("http://127.0.0.1:" + port(garbage.port) + "/");
    EXPECT_EQ(e.kind, ErrorKind::Protocol) << reply << " -> " << e.text;
    EXPECT_EQ(e.text.rfind("net/http: HTTP/1.x transport connection broken: malformed ", 0), 0u) << e.text;
  }
}

TEST(FailureMapping, TimeoutAfterHeadersWritten) {
  SocketServer silent([](int& fd, const std::atomic<bool>& stopping) {
    testsupport::ReadRequestHead(fd);
    testsupport::SleepUnlessStopping(5s, stopping);
  });
  auto client = ssltest::TestClient();
  BuildH2cTransport(*client, 1);  // one-second connection deadline
  client->h2c = false;            // speak HTTP/1.1 but keep the deadline
  auto req = ssltest::Get("http://127.0.0.1:" + port(silent.port) + "/");
  auto [resp, e] = client->Do(req);
  EXPECT_EQ(e.kind, ErrorKind::Network);
  EXPECT_EQ(e.op, "read");
  EXPECT_TRUE(e.timeout);
  EXPECT_TRUE(e.temporary);
  EXPECT_NE(e.text.find("->127.0.0.1:" + port(silent.port) + ": i/o timeout"), std::string::npos) << e.text;
  EXPECT_TRUE(req.ctx->Values()->Has("WroteHeaders"));
  EXPECT_FALSE(CheckShouldRetryTLS(e));
  silent.Stop();
}

TEST(FailureMapping, TimeoutWhileConnecting) {
  // A listener whose accept queue is full: further SYNs are dropped, so connect() never completes.
  const testsupport::LoopbackListener full(0);
  std::vector<common::utils::UniqueFd> fillers;
  for (int i = 0; i < 8; i++) fillers.push_back(testsupport::ConnectLoopback(full.Port(), true));
  std::this_thread::sleep_for(50ms);
  auto cfg = BuildTLSConfig(false);
  auto client = BuildClientFromConfigWithHttpVersion(cfg, 1, false, true, "");
  BuildDialFuncWithContext(*client, 1);
  std::string p = port(full.Port());
  auto req = ssltest::Get("http://127.0.0.1:" + p + "/");
  auto [resp, e] = client->Do(req);
  EXPECT_EQ(e.kind, ErrorKind::Network) << e.text;
  EXPECT_EQ(e.op, "dial");
  EXPECT_TRUE(e.timeout);
  EXPECT_EQ(e.text, "dial tcp 127.0.0.1:" + p + ": i/o timeout");
  EXPECT_FALSE(req.ctx->Values()->Has("WroteHeaders"));
  EXPECT_FALSE(CheckShouldRetryTLS(e));
}

TEST(FailureMapping, CertificateKinds) {
  auto& cs = ssltest::TestCertSet();
  testsupport::OpenSSLServer self(cs.certs, {}, &cs.certs.selfSigned);
  testsupport::OpenSSLServer expired(cs.certs, {}, &cs.certs.expired);
  testsupport::OpenSSLServer good(cs.certs, {});
  Error unknown = doGet("https://localhost:" + port(self.port) + "/");
  EXPECT_EQ(unknown.kind, ErrorKind::CertUnknownAuthority);
  EXPECT_EQ(unknown.text, "x509: certificate signed by unknown authority");
  Error exp = doGet("https://localhost:" + port(expired.port) + "/");
  EXPECT_EQ(exp.kind, ErrorKind::CertInvalid);
  EXPECT_EQ(exp.text.rfind("x509: certificate has expired or is not yet valid: current time ", 0), 0u) << exp.text;
  auto client = ssltest::TestClient();
  client->tlsConfig->serverName = "other.example.test";
  Error host = doGet("https://127.0.0.1:" + port(good.port) + "/", client);
  EXPECT_EQ(host.kind, ErrorKind::CertHostname);
  EXPECT_EQ(host.text, "x509: certificate is valid for localhost, 127.0.0.1, ::1, not other.example.test");
  for (const Error* e : {&unknown, &exp, &host}) EXPECT_FALSE(CheckShouldRetryTLS(*e));
  // Verification off: all three are reached.
  for (int p : {self.port, expired.port}) {
    EXPECT_FALSE(doGet("https://localhost:" + port(p) + "/", ssltest::TestClient("http/1.1", false)));
  }
}

TEST(FailureMapping, AlertFromThePeer) {
  auto& cs = ssltest::TestCertSet();
  testsupport::OpenSSLServer server(cs.certs, {"-Verify", "1", "-tls1_2"});
  Error e = doGet("https://localhost:" + port(server.port) + "/");
  EXPECT_EQ(e.kind, ErrorKind::Tls) << e.text;
  EXPECT_EQ(e.text.rfind("remote error: tls: ", 0), 0u) << e.text;
  // A received alert fails a network operation without a time-out: an older version may still work.
  EXPECT_TRUE(CheckShouldRetryTLS(e));

  testsupport::TLSAlertPeer refuser;
  Error hs = doGet("https://127.0.0.1:" + port(refuser.port()) + "/");
  EXPECT_EQ(hs.text, "remote error: tls: handshake failure");
  EXPECT_TRUE(CheckShouldRetryTLS(UnwrapURLError(hs)));
}

TEST(FailureMapping, StalledHandshakeRunsIntoTheConnectionDeadline) {
  // The dial time-out covers the TCP connect alone; the handshake gets the read/write deadline (3x).
  testsupport::TLSStallPeer silent;
  auto client = ssltest::TestClient();
  BuildDialFuncWithContext(*client, 1);
  auto started = std::chrono::steady_clock::now();
  Error e = doGet("https://127.0.0.1:" + port(silent.port()) + "/", client);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(e.kind, ErrorKind::Network) << e.text;
  EXPECT_EQ(e.op, "read") << e.text;
  EXPECT_TRUE(e.timeout);
  EXPECT_NE(e.text.find("->127.0.0.1:" + port(silent.port()) + ": i/o timeout"), std::string::npos) << e.text;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
}

TEST(TlsHelpers, VersionNamesAndRetryRule) {
  EXPECT_EQ(GetTLSVersionName(0x0300), "SSL v3.0");
  EXPECT_EQ(GetTLSVersionName(0x0301), "TLS v1.0");
  EXPECT_EQ(GetTLSVersionName(0x0304), "TLS v1.3");
  EXPECT_EQ(GetTLSVersionName(0x0305), "Unknown");
  EXPECT_EQ(GetTLSVersionName(0), "Unknown");
  EXPECT_FALSE(CheckShouldRetryTLS(Error{}));
  Error wrapped = common::utils::MakeError(ErrorKind::Eof, "EOF");
  wrapped.urlOp = "Get";
  EXPECT_FALSE(CheckShouldRetryTLS(wrapped));
}
