// Proxy choice from the environment (both cases), NO_PROXY, loopback direct, and "Skipping proxy".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/log/log.h"
#include "common/ssl/internal.h"
#include "support/ssl_test_env.h"

using namespace common::ssl;

namespace {

// Sets proxy variables for one test and removes every proxy variable afterwards.
struct ProxyEnv {
  explicit ProxyEnv(std::vector<std::pair<const char*, std::string>> vars) {
    clear();
    for (const auto& [k, v] : vars) setenv(k, v.c_str(), 1);
  }
  ~ProxyEnv() { clear(); }
  static void clear() {
    for (const char* k : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                          "ALL_PROXY", "all_proxy"}) {
      unsetenv(k);
    }
  }
};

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
  {
    ProxyEnv env({{"HTTP_PROXY", "upper:3128"}, {"http_proxy", "http://lower:3128"}, {"HTTPS_PROXY", "http://sec:1"}});
    EXPECT_EQ(ProxyForURL("http", "example.test", 80), "http://upper:3128");
    EXPECT_EQ(ProxyForURL("https", "example.test", 443), "http://sec:1");
    EXPECT_EQ(ProxyForURL("http", "localhost", 80), "");
    EXPECT_EQ(ProxyForURL("http", "127.0.0.2", 80), "");
    EXPECT_EQ(ProxyForURL("http", "::1", 80), "");
  }
  {
    ProxyEnv env({{"http_proxy", "http://lower:3128"}, {"no_proxy", "skip.test, .sub.test,10.0.0.0/8,other.test:8080"}});
    EXPECT_EQ(ProxyForURL("http", "example.test", 80), "http://lower:3128");
    EXPECT_EQ(ProxyForURL("http", "skip.test", 80), "");
    EXPECT_EQ(ProxyForURL("http", "a.skip.test", 80), "");
    EXPECT_EQ(ProxyForURL("http", "sub.test", 80), "http://lower:3128");
    EXPECT_EQ(ProxyForURL("http", "x.sub.test", 80), "");
    EXPECT_EQ(ProxyForURL("http", "10.2.3.4", 80), "");
    EXPECT_EQ(ProxyForURL("http", "other.test", 8080), "");
    EXPECT_EQ(ProxyForURL("http", "other.test", 80), "http://lower:3128");
    EXPECT_EQ(ProxyForURL("https", "example.test", 443), "");
  }
  {
    ProxyEnv env({{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}});
    EXPECT_EQ(ProxyForURL("http", "example.test", 80), "");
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
