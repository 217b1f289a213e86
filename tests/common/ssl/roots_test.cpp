// Trusted roots: bundle file, system store, download, and the stops with exit status 2.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/log/log.h"
#include "common/ssl/handles.h"
#include "common/ssl/internal.h"
#include "common/ssl/roots.h"
#include "common/ssl/url_parts.h"
#include "support/cert_factory.h"
#include "support/ssl_test_env.h"
#include "support/log_capture.h"

using namespace common::ssl;
using namespace std::chrono_literals;
using testsupport::SocketServer;

namespace {

using testsupport::LogCapture;

std::string replyServerUrl(SocketServer& s) { return "http://127.0.0.1:" + std::to_string(s.port) + "/generate"; }

}  // namespace

TEST(RootCA, BundleFileIsUsedWhateverTheSystemChoice) {
  auto& cs = ssltest::TestCertSet();
  testsupport::OpenSSLServer server(cs.certs, {});
  for (bool system : {false, true}) {
    LogCapture logs;
    std::string withComment = cs.dir.Write("bundle.pem", "# test roots\n" + cs.certs.ca.certPem);
    ConfigureRootCA(withComment, system);
    EXPECT_EQ(logs.Count("Using provided certificate authority bundle file for all HTTPS communication - " +
                         withComment), 1);
    EXPECT_EQ(logs.Count("Using system/OS"), 0);
    auto cfg = BuildTLSConfig(false);
    auto other = BuildTLSConfig(false);
    EXPECT_NE(cfg, other);
    EXPECT_EQ(cfg->roots, other->roots);  // one shared store
    auto client = BuildClientFromConfigWithHttpVersion(cfg, 5, false, true, "");
    common::ssl::Request req;
    req.url = "https://localhost:" + std::to_string(server.port) + "/";
    auto [resp, err] = client->Do(req);
    EXPECT_FALSE(err) << URLErrorText(err);
  }
}

TEST(RootCA, BlankFileNameAndSystemStore) {
  LogCapture logs;
  ConfigureRootCA("   ", true);
  EXPECT_EQ(logs.Count("No certificate authority bundle specified with the 'cafile' option"), 1);
  EXPECT_EQ(logs.Count("Using system/OS provided certificate authority bundle for all HTTPS communication"), 1);
  EXPECT_TRUE(RootCAs());
  LogCapture missing;
  ConfigureRootCA("/nonexistent/bundle.pem", true);
  EXPECT_EQ(missing.Count("Could not find or read the certificate authority bundle file '/nonexistent/bundle.pem'"), 1);
  testsupport::TempDir dir;
  LogCapture directory;
  ConfigureRootCA(dir.path().string(), true);
  EXPECT_EQ(directory.Count("Unable to read certificate authority bundle file: read " + dir.path().string() +
                            ": is a directory"),
            1);
  EXPECT_EQ(directory.Count("Using system/OS provided certificate authority bundle"), 1);
}

// The public bundle service answers its bundle on exactly this path.
TEST(RootCA, DownloadAsksForTheGeneratePath) {
  auto url = SplitURL(kCABundleURL);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->rest, "/generate");
}

TEST(RootCADeathTest, StopsOnDataThatIsNotPEM) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir;
  std::string tenBytes = dir.Write("ten", "0123456789");
  EXPECT_EXIT(ConfigureRootCA(tenBytes, true), ::testing::ExitedWithCode(2),
              "Unable to parse certificate authority bundle data - not in a valid PEM format!\nNon-PEM data \\(first "
              "50 bytes\\):\n0123456789");
  std::string longText = dir.Write("long", std::string(50, 'a') + std::string(150, 'b'));
  EXPECT_EXIT(ConfigureRootCA(longText, true), ::testing::ExitedWithCode(2), "\n" + std::string(50, 'a') + "\n");
  // A block whose body is not base64 is no PEM block: the data is shown, not the "no usable certificate" stop.
  std::string undecodable = dir.Write("bad64", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
  EXPECT_EXIT(ConfigureRootCA(undecodable, true), ::testing::ExitedWithCode(2),
              "Unable to parse certificate authority bundle data - not in a valid PEM format!\nNon-PEM data \\(first "
              "50 bytes\\):\n-----BEGIN CERTIFICATE-----\nnot base64!\n-----END C\n");
  std::string keyOnly = dir.Write("key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_EXIT(ConfigureRootCA(keyOnly, true), ::testing::ExitedWithCode(2),
              "Unable to use certificate authority bundle data - not in a valid PEM format!");
}

TEST(RootCA, DownloadRetriesThenFallsBackToSystemStore) {
  SocketServer notFound([](int& fd, const std::atomic<bool>&) {
    testsupport::ReadRequestHead(fd);
    testsupport::WriteAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot here!");
  });
  LogCapture logs;
  ConfigureRootCA("", false, replyServerUrl(notFound));
  EXPECT_EQ(logs.Count("use-system-certs flag is set to false - downloading certificate authority bundle"), 1);
  EXPECT_EQ(logs.Count("Downloading certificate authority bundle from " + replyServerUrl(notFound) + " - attempt "), 5);
  EXPECT_EQ(logs.Count("attempt 5 of 5"), 1);
  EXPECT_EQ(logs.Count("Error downloading certificate authority bundle from " + replyServerUrl(notFound)), 5);
  EXPECT_EQ(logs.Count("not here!"), 5);
  EXPECT_EQ(logs.Count("Unable to download certificate authority bundle from " + replyServerUrl(notFound) +
                       " after 5 attempts"), 1);
  EXPECT_EQ(logs.Count("Unable to load certificate authority bundle from local file or remote URL"), 1);
  EXPECT_EQ(logs.Count("Using system/OS provided"), 1);
}

TEST(RootCA, DownloadedBundleAndSilentServer) {
  auto& cs = ssltest::TestCertSet();
  std::string pem = cs.certs.ca.certPem;
  SocketServer ok([pem](int& fd, const std::atomic<bool>&) {
    testsupport::ReadRequestHead(fd);
    testsupport::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pem.size()) + "\r\n\r\n" + pem);
  });
  auto [bytes, err] = doCABundleFromUrlDownload(replyServerUrl(ok), 5, 5s);
  EXPECT_FALSE(err);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, pem);

  SocketServer silent([](int&, const std::atomic<bool>& stopping) { testsupport::SleepUnlessStopping(5s, stopping); });
  auto t0 = std::chrono::steady_clock::now();
  auto failed = doCABundleFromUrlDownload(replyServerUrl(silent), 1, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(failed.err);
  EXPECT_FALSE(failed.value);
  silent.Stop();
}

TEST(RootCADeathTest, DownloadedHtmlStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SocketServer html([](int& fd, const std::atomic<bool>&) {
    testsupport::ReadRequestHead(fd);
    testsupport::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 28\r\n\r\n<html><body>hi</body></html>");
  });
  std::string url = replyServerUrl(html);
  EXPECT_EXIT(doCABundleFromUrlDownload(url, 5, 5s), ::testing::ExitedWithCode(2),
              "Non-PEM data \\(first 50 bytes\\):\n<html><body>hi</body></html>");
}

// The system store finds a root by its hashed name in the certificate directory and keeps it once found;
// the bundle file is read whole only when it is named (SSL_CERT_FILE) or no directory holds hashed
// names. Both places follow their environment overrides.
TEST(RootCA, SystemStoreLooksUpTheCertificateDirectory) {
  auto& cs = ssltest::TestCertSet();
  testsupport::OpenSSLServer server(cs.certs, {});
  X509Ptr ca = testsupport::ReadCertPem(cs.certs.ca.certPem);
  ASSERT_TRUE(ca);
  char hashed[16];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca.get()));
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto savedFile = saved("SSL_CERT_FILE"), savedDir = saved("SSL_CERT_DIR");
  auto held = [] { return sk_X509_OBJECT_num(X509_STORE_get0_objects(RootCAs()->store.get())); };
  testsupport::TempDir bundleDir;
  const std::string bundle = bundleDir.Write("bundle.pem", cs.certs.ca.certPem);
  struct Case {
    const char* name;
    bool rootInDirectory;
    const char* named;  // what SSL_CERT_FILE names; null: unset, the built-in default file applies
    bool verifies;
    int heldAtStart;  // -1: the machine's default bundle, when it has one
  } cases[] = {
      {"root only in the directory", true, nullptr, true, 0},
      {"root in the directory, the system bundle named", true, X509_get_default_cert_file(), true, 0},
      {"no root anywhere", false, nullptr, false, -1},
      {"root in another bundle named", false, bundle.c_str(), true, 1},
      {"root in both, another bundle named", true, bundle.c_str(), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir certDir;
    if (c.rootInDirectory) certDir.Write(hashed, cs.certs.ca.certPem);
    if (c.named) setenv("SSL_CERT_FILE", c.named, 1);
    else unsetenv("SSL_CERT_FILE");
    setenv("SSL_CERT_DIR", certDir.path().c_str(), 1);
    ConfigureRootCA("", true);
    if (c.heldAtStart >= 0) {
      EXPECT_EQ(held(), c.heldAtStart);
    } else if (std::filesystem::exists(X509_get_default_cert_file())) {
      EXPECT_GT(held(), 0);
    }
    auto client = BuildClientFromConfigWithHttpVersion(BuildTLSConfig(false), 5, false, true, "");
    common::ssl::Request req;
    req.url = "https://localhost:" + std::to_string(server.port) + "/";
    auto [resp, err] = client->Do(req);
    EXPECT_EQ(!err, c.verifies) << URLErrorText(err);
    if (c.heldAtStart == 0) {
      EXPECT_EQ(held(), 1);  // found by name once, kept
    }
  }
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
  };
  restore("SSL_CERT_FILE", savedFile);
  restore("SSL_CERT_DIR", savedDir);
}
