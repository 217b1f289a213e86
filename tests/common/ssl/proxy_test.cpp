// Proxy choice from the environment (both cases), NO_PROXY, loopback direct, and "Skipping proxy"; what a
// proxy sees of a proxied request (the host named, never the pinned address) and how a refused tunnel ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/log/log.h"
#include "common/ssl/internal.h"
#include "ostrel/worker/raw_server.h"
#include "support/recording_proxy.h"
#include "support/ssl_test_env.h"
#include "support/temp_dir.h"

using namespace common::ssl;
using testsupport::ProxyEnv;
using testsupport::RecordingProxy;

namespace {

struct Tinyproxy {
  int port = 0;
  std::unique_ptr<testsupport::Process> proc;
  explicit Tinyproxy(const testsupport::TempDir& dir) {
    for (int attempt = 0; attempt < 5 && !proc; attempt++) {
      port = testsupport::FreePort();
      std::string conf = dir.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                         "\nListen 127.0.0.1\nTimeout 5\nAllow 127.0.0.1\nLogLevel Error\n"
                                                         "MaxClients 10\n");
      proc = std::make_unique<testsupport::Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
      if (!testsupport::WaitForPort(port, std::chrono::seconds(5))) proc.reset();
    }
    if (!proc) throw std::runtime_error("tinyproxy did not start");
  }
};

}  // namespace

TEST(ProxyChoice, EnvironmentRules) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string scheme, host;
    int port;
    std::string want;  // the proxy chosen; "" for a direct connection
  };
  const std::pair<Env, std::vector<Case>> groups[] = {
      {{{"HTTP_PROXY", "upper:3128"}, {"http_proxy", "http://lower:3128"}, {"HTTPS_PROXY", "http://sec:1"}},
       {{"http", "example.test", 80, "http://upper:3128"},
        {"https", "example.test", 443, "http://sec:1"},
        {"http", "localhost", 80, ""},
        {"http", "127.0.0.2", 80, ""},
        {"http", "::1", 80, ""}}},
      {{{"http_proxy", "http://lower:3128"}, {"no_proxy", "skip.test, .sub.test,10.0.0.0/8,other.test:8080"}},
       {{"http", "example.test", 80, "http://lower:3128"},
        {"http", "skip.test", 80, ""},
        {"http", "a.skip.test", 80, ""},
        {"http", "sub.test", 80, "http://lower:3128"},
        {"http", "x.sub.test", 80, ""},
        {"http", "10.2.3.4", 80, ""},
        {"http", "other.test", 8080, ""},
        {"http", "other.test", 80, "http://lower:3128"},
        {"https", "example.test", 443, ""}}},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, {{"http", "example.test", 80, ""}}},
  };
  for (const auto& [vars, cases] : groups) {
    ProxyEnv env({});  // clears every proxy variable now and at the end of the group
    for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
    for (const auto& c : cases) {
      EXPECT_EQ(ProxyForURL(c.scheme, c.host, c.port).value, c.want) << c.scheme << "://" << c.host << ":" << c.port;
    }
  }
}

TEST(ProxyChoice, RequestsGoThroughTinyproxyUnlessDisabled) {
  auto& cs = ssltest::TestCertSet();
  Tinyproxy proxy(cs.dir);
  ProxyEnv env({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port)}});
  // The name cannot be resolved: a proxied request gets the proxy's error page, a direct one a DNS failure.
  auto via = BuildInsecureClient(5, true, false)->Do(ssltest::Get("http://target.invalid/"));
  ASSERT_FALSE(via.err) << URLErrorText(via.err);
  EXPECT_GE(via.value.statusCode, 400);
  EXPECT_NE(HeaderGet(via.value.headers, "Server").find("tinyproxy"), std::string::npos);

  std::vector<std::string> lines;
  common::log::SetupLog("DEBUG");
  common::log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  auto direct = BuildClientFromConfigWithHttpVersion(BuildTLSConfig(false), 5, false, true, "");
  common::log::SetOutput(common::log::FdWriter(2));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Skipping proxy"), std::string::npos);
  auto d = direct->Do(ssltest::Get("http://target.invalid/"));
  EXPECT_EQ(d.err.kind, common::utils::ErrorKind::Dns);
}

TEST(ProxyChoice, SettingsThatAreNoProxyAddressFailClearly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://[::1", "invalid proxy address \"http://[::1\": "},
      {"ftp://proxy.test:21", "invalid proxy address \"ftp://proxy.test:21\": unsupported proxy scheme \"ftp\""},
      {"http://proxy.test:99999", "invalid proxy address \"http://proxy.test:99999\": invalid port \"99999\""},
      {"http://proxy.test:port", "invalid proxy address \"http://proxy.test:port\": "},
      {"%zz", "invalid proxy address \"%zz\": "},
  };
  for (const auto& [setting, prefix] : cases) {
    ProxyEnv env({{"HTTP_PROXY", setting}});
    auto chosen = ProxyForURL("http", "example.test", 80);
    EXPECT_TRUE(chosen.err) << setting;
    EXPECT_EQ(chosen.err.text.rfind(prefix, 0), 0u) << setting << ": " << chosen.err.text;
    // The request fails with that text; nothing is sent anywhere.
    auto res = ssltest::TestClientWithProxy()->Do(ssltest::Get("http://example.test/"));
    EXPECT_EQ(res.err.text, chosen.err.text) << setting;
    EXPECT_EQ(res.value.statusCode, 0);
  }
  ProxyEnv bare({{"https_proxy", "proxy.test:3128"}});
  EXPECT_EQ(ProxyForURL("https", "example.test", 443).value, "http://proxy.test:3128");
}

namespace {

// A request for `url` whose connection is pinned to loopback, as host validation pins a test step.
Request pinnedGet(const std::string& url) {
  Request r = ssltest::Get(url);
  r.pinnedAddresses = {"127.0.0.1"};
  return r;
}

}  // namespace

TEST(ProxiedRequests, NameTheirHostToTheProxyAndGoDirectOtherwise) {
  testsupport::RawServer target(testsupport::RawServer::Ok("via target"));
  RecordingProxy proxy;
  std::string port = std::to_string(target.port);
  {
    ProxyEnv env({{"http_proxy", proxy.URL()}});
    auto res = ssltest::TestClientWithProxy()->Do(pinnedGet("http://target.test:" + port + "/y?q=1"));
    ASSERT_FALSE(res.err) << URLErrorText(res.err);
    EXPECT_EQ(res.value.statusCode, 200);
    EXPECT_EQ(res.value.body, "via target");
    ASSERT_EQ(proxy.Heads().size(), 1u);
    std::string head = proxy.Heads()[0];
    EXPECT_EQ(proxy.RequestLines()[0], "GET http://target.test:" + port + "/y?q=1 HTTP/1.1");
    EXPECT_NE(head.find("\r\nHost: target.test:" + port), std::string::npos) << head;
    EXPECT_EQ(head.find("Proxy-Connection"), std::string::npos) << head;
    ASSERT_TRUE(target.WaitFor(1));
    EXPECT_EQ(target.Requests()[0].requestLine, "GET /y?q=1 HTTP/1.1");
  }
  {
    // NO_PROXY names the host: the request goes straight to the pinned address.
    ProxyEnv env({{"HTTP_PROXY", proxy.URL()}, {"NO_PROXY", "other.test,target.test"}});
    auto res = ssltest::TestClientWithProxy()->Do(pinnedGet("http://target.test:" + port + "/direct"));
    ASSERT_FALSE(res.err) << URLErrorText(res.err);
    EXPECT_EQ(res.value.remoteAddr, "127.0.0.1:" + port);
    EXPECT_EQ(proxy.Heads().size(), 1u);
  }
}

TEST(ProxiedRequests, HttpsTunnelsToTheHostName) {
  auto& cs = ssltest::TestCertSet();
  testsupport::OpenSSLServer target(cs.certs, {});
  RecordingProxy proxy;
  ProxyEnv env({{"HTTPS_PROXY", proxy.URL()}});
  std::string port = std::to_string(target.port);
  Request req = pinnedGet("https://target.test:" + port + "/");
  auto res = ssltest::TestClientWithProxy(false)->Do(req);
  ASSERT_FALSE(res.err) << URLErrorText(res.err);
  EXPECT_EQ(res.value.statusCode, 200);
  EXPECT_NE(res.value.tlsVersion, 0);
  ASSERT_EQ(proxy.RequestLines().size(), 1u);
  EXPECT_EQ(proxy.RequestLines()[0], "CONNECT target.test:" + port + " HTTP/1.1");
  // The trace counts the request's own header block, not the CONNECT.
  EXPECT_TRUE(req.ctx->Values()->Has("WroteHeaders"));
}

TEST(ProxiedRequests, RefusedTunnelIsAFailureNotAResponse) {
  const std::pair<const char*, const char*> refusals[] = {
      {"403 Forbidden", "Forbidden"},
      {"407 Proxy Authentication Required", "Proxy Authentication Required"},
      {"502 Bad Gateway", "Bad Gateway"},
  };
  for (const auto& [status, text] : refusals) {
    RecordingProxy proxy(status);
    ProxyEnv env({{"HTTPS_PROXY", proxy.URL()}});
    Request req = pinnedGet("https://target.test:8443/");
    auto step = ssltest::TestClientWithProxy(false)->Do(req);
    EXPECT_EQ(step.err.text, text) << status;
    EXPECT_EQ(step.value.statusCode, 0) << status;
    EXPECT_FALSE(req.ctx->Values()->Has("WroteHeaders")) << status;
    EXPECT_FALSE(req.ctx->Values()->Has("FirstResponseByte")) << status;
    EXPECT_FALSE(CheckShouldRetryTLS(UnwrapURLError(step.err))) << status;
    // A service client gets a send failure, which its senders retry.
    auto service = BuildInsecureClient(5, true, false)->Do(ssltest::Get("https://service.test/api"));
    EXPECT_EQ(service.err.text, text) << status;
    EXPECT_EQ(service.value.statusCode, 0);
    EXPECT_EQ(proxy.RequestLines().size(), 2u);
  }
}
