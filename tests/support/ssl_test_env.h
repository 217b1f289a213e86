#pragma once
// Shared set-up of the HTTP-layer tests: libcurl initialised once, certificates and roots per suite.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "common/ssl/client.h"
#include "support/tls_fixtures.h"

namespace ssltest {

struct CurlGlobal : ::testing::Environment {
  void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
  void TearDown() override { curl_global_cleanup(); }
};
inline ::testing::Environment* const curlEnv = ::testing::AddGlobalTestEnvironment(new CurlGlobal);

// One certificate set per test executable; the trusted roots are its CA.
struct Certs {
  testsupport::TempDir dir;
  testsupport::TestCerts certs = testsupport::MakeTestCerts(dir);
  Certs() { common::ssl::ConfigureRootCA(certs.ca.certPath, false); }
};
inline Certs& TestCertSet() {
  static Certs c;
  return c;
}

// A test client as the worker builds it (no redirects followed, keep-alive off, dial bound to the step).
inline std::shared_ptr<common::ssl::Client> TestClient(const std::string& httpVersionSupport = "http/1.1",
                                                      bool verify = true, bool useEnvProxy = false) {
  TestCertSet();
  auto cfg = common::ssl::BuildTLSConfig(false);
  cfg->minVersion = 0x0301;
  cfg->maxVersion = 0x0304;
  cfg->insecureSkipVerify = !verify;
  auto c = common::ssl::BuildClientFromConfigWithHttpVersion(cfg, 5, false, !useEnvProxy, httpVersionSupport);
  c->followRedirects = false;
  c->keepAlive = false;
  common::ssl::BuildDialFuncWithContext(*c, 5);
  return c;
}

// The same, choosing its proxy from the environment as the agent's workers do by default.
inline std::shared_ptr<common::ssl::Client> TestClientWithProxy(bool verify = true) {
  return TestClient("http/1.1", verify, true);
}

inline common::ssl::Request Get(const std::string& url) {
  common::ssl::Request r;
  r.url = url;
  r.ctx = std::make_shared<common::utils::Context>();
  return r;
}

}  // namespace ssltest
