// Whole steps through Worker::process against real loopback servers, checked on the result items.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ostrel/worker/raw_server.h"
#include "ostrel/worker/work_item.h"
#include "ostrel/worker/worker_test_support.h"
#include "support/fake_service.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/process.h"
#include "support/tls_fixtures.h"

namespace ostrel {
namespace {

using common::utils::Value;
using testsupport::ParseOrDie;
using testsupport::RawServer;

class WorkerStep : public ::testing::Test {
 protected:
  WorkerStep() {
    worker.Id = "worker-1";
    worker.TeamId = "team";
    worker.Batcher = batcher;
    worker.UseSystemCertPool = true;
  }
  // A work item for `url` with `requestPatch` merged into its request and `itemPatch` into the item.
  Value item(const std::string& url, const std::string& requestPatch = "{}", const std::string& itemPatch = "{}") {
    Value v = ParseOrDie(R"({"id":"test-1","step":3,"request":{"method":"GET","headers":{},
        "meta":{"bucket_id":"b1","organization_id":"o1","extra":{"k":1}}}})");
    v["request"]["url"] = url;
    v["request"].merge_patch(ParseOrDie(requestPatch));
    v.merge_patch(ParseOrDie(itemPatch));
    return v;
  }
  // Runs the step and returns its one result item (fails the test when there is not exactly one).
  Value runOne(const Value& it) {
    testsupport::RunStep(worker, it);
    auto items = batcher->Items();
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? Value() : items.front();
  }
  std::shared_ptr<testsupport::CollectingBatcher> batcher = std::make_shared<testsupport::CollectingBatcher>();
  Worker worker;
};

TEST_F(WorkerStep, SendsHeadersAsWrittenAndReportsTheExchange) {
  RawServer server(RawServer::Ok(R"({"ok":true})", "Content-Type: application/json\r\n"));
  Value it = item(server.URL("/path"), R"({"headers":{"X-Multi":["a",2,null],"host":"example.test",
      "Connection":"keep-alive"}})");
  Value result = runOne(it);
  ASSERT_TRUE(server.WaitFor(1));
  auto got = server.Requests().front();
  EXPECT_EQ(got.requestLine, "GET /path HTTP/1.1");
  EXPECT_EQ(got.Count("X-Multi"), 3);
  EXPECT_EQ(got.Header("Host"), "example.test");
  EXPECT_EQ(got.Header("User-Agent"), "tessvale-remote-ostrel/1.22");

  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result.size(), 5u);
  EXPECT_EQ(result["id"], "test-1");
  EXPECT_TRUE(result["step"].is_number());
  EXPECT_EQ(result["step"].get<double>(), 3);
  EXPECT_EQ(result["note"], "");
  const Value& req = result["request"];
  EXPECT_EQ(req["source"], "ostrel-agent");
  EXPECT_EQ(req["meta"]["bucket_id"], "b1");
  EXPECT_EQ(req["meta"]["extra"]["k"], 1.0);
  const Value& conn = req["meta"]["conn_info"];
  EXPECT_EQ(conn["remote_ip"], "127.0.0.1:" + std::to_string(server.port));
  EXPECT_EQ(conn["http_protocol_version"], "HTTP/1.1");
  for (const char* key : {"get_conn_start_ts", "get_conn_end_ts", "request_header_done_ts", "request_body_done_ts",
                          "first_response_byte_ts", "conn_end_ts"}) {
    EXPECT_TRUE(conn.contains(key)) << key << " in " << conn.dump();
  }
  const Value& dns = req["meta"]["dns_info"];
  EXPECT_GT(dns["whitelist_dns_check_start_ts"].get<double>(), 1.6e9);
  EXPECT_LE(dns["whitelist_dns_check_start_ts"].get<double>(), dns["whitelist_dns_check_done_ts"].get<double>());
  EXPECT_EQ(req["headers"]["Connection"], Value::array({"close"}));
  EXPECT_EQ(req["headers"]["Accept-Encoding"], Value::array({"gzip"}));
  EXPECT_EQ(result["response"]["status"], 200);
  EXPECT_FALSE(result["response"].contains("cookies"));
}

TEST_F(WorkerStep, Base64BodyIsSentDecodedAndReportedAsWritten) {
  RawServer server;
  Value it = item(server.URL(), R"({"method":"POST","body":"aGk=","content_type":"text/plain"})");
  Value result = runOne(it);
  ASSERT_TRUE(server.WaitFor(1));
  auto got = server.Requests().front();
  EXPECT_EQ(got.body, "hi");
  EXPECT_EQ(got.Header("Content-Type"), "text/plain");
  EXPECT_EQ(result["request"]["body"], "aGk=");
  EXPECT_EQ(result["request"]["headers"]["Content-Length"], Value::array({"2"}));
}

TEST_F(WorkerStep, PostWithoutBodyReportsContentLengthZero) {
  RawServer server;
  Value result = runOne(item(server.URL(), R"({"method":"POST"})"));
  EXPECT_EQ(result["request"]["headers"]["Content-Length"], Value::array({"0"}));
  Value get = item(server.URL());
  batcher = std::make_shared<testsupport::CollectingBatcher>();
}

TEST_F(WorkerStep, RawPathReachesTheServerUnchanged) {
  RawServer server;
  (void)runOne(item(server.URL("/a%2Fb|c?x=1|2&y=%7C")));
  ASSERT_TRUE(server.WaitFor(1));
  EXPECT_EQ(server.Requests().front().requestLine, "GET /a%2Fb|c?x=1|2&y=%7C HTTP/1.1");
}

TEST_F(WorkerStep, RedirectIsReportedNotFollowed) {
  RawServer server([](const testsupport::RawRequest&) {
    return std::string("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved");
  });
  Value result = runOne(item(server.URL("/start")));
  EXPECT_EQ(result["response"]["status"], 302);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(WorkerStep, CookiesAreCarriedAndMerged) {
  RawServer server(RawServer::Ok("ok", "Set-Cookie: b=2\r\nSet-Cookie: c=3; Path=/\r\n"));
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port);
  Value it = item(server.URL("/x"));
  it["request"]["cookies"] = ParseOrDie(R"([{"URL":")" + origin + R"(","Name":"a","Value":"1","Path":"/","Index":0}])");
  Value result = runOne(it);
  ASSERT_TRUE(server.WaitFor(1));
  EXPECT_EQ(server.Requests().front().Header("Cookie"), "a=1");
  const Value& cookies = result["response"]["cookies"];
  ASSERT_EQ(cookies.size(), 3u) << cookies.dump();
  EXPECT_EQ(cookies[0]["Name"], "a");
  EXPECT_EQ(cookies[1]["Name"], "b");
  EXPECT_EQ(cookies[1]["Index"], 1);
  EXPECT_EQ(cookies[2]["Index"], 3);
  EXPECT_EQ(cookies[2]["URL"], origin);
}

TEST_F(WorkerStep, FaultsEndTheStepWithoutResultButWithDone) {
  RawServer server;
  const std::pair<std::string, std::string> cases[] = {
      {"{}", R"({"verifySSL":"yes"})"},
      {"{}", R"({"http_version_support":5})"},
      {"{}", R"({"note":5})"},
      {"{}", R"({"clientCertificate":7})"},
      {R"({"meta":{"organization_id":null}})", "{}"},
      {R"({"headers":[1]})", "{}"},
  };
  auto nullItem = [&](const char* key) {
    Value v = item(server.URL());
    v[key] = nullptr;  // a merge patch would drop a null
    return v;
  };
  for (const Value& it : {nullItem("verifySSL"), nullItem("force_h2c"), nullItem("clientCertificate")}) {
    testsupport::LogCapture logs;
    Worker w;
    w.Batcher = batcher;
    w.UseSystemCertPool = true;
    testsupport::RunStep(w, it);
    EXPECT_TRUE(logs.Has("Recovered from error in worker")) << it.dump();
  }
  for (const auto& [requestPatch, itemPatch] : cases) {
    testsupport::LogCapture logs;
    Worker w;
    w.Batcher = batcher;
    w.UseSystemCertPool = true;
    w.TeamId = "team";
    testsupport::RunStep(w, item(server.URL(), requestPatch, itemPatch));
    EXPECT_TRUE(logs.Has("Recovered from error in worker")) << requestPatch << itemPatch;
    EXPECT_TRUE(logs.Has("Finished worker"));
  }
  Value nullCookies = item(server.URL());
  nullCookies["request"]["cookies"] = nullptr;
  testsupport::LogCapture logs;
  testsupport::RunStep(worker, nullCookies);
  EXPECT_TRUE(logs.Has("Recovered from error in worker"));
  EXPECT_TRUE(batcher->Items().empty());
}

TEST_F(WorkerStep, RefusedItemsWithoutMetaSendNothing) {
  testsupport::LogCapture logs;
  Value it = ParseOrDie(R"({"id":"t","step":1,"request":{}})");
  testsupport::RunStep(worker, it);
  EXPECT_TRUE(batcher->Items().empty());
  EXPECT_TRUE(logs.Has("Got nil meta data for request item, can't determine bucket."));

  Worker w2;
  w2.Batcher = batcher;
  w2.UseSystemCertPool = true;
  Value noMeta = item("http://127.0.0.1:9/");
  noMeta["request"].erase("meta");
  testsupport::RunStep(w2, noMeta);
  EXPECT_TRUE(batcher->Items().empty());
  EXPECT_TRUE(logs.Has("Unable to extract request from item: "));
}

TEST_F(WorkerStep, NoUrlWithMetaStillReportsTheFailure) {
  Value it = item("");
  it["request"].erase("url");
  Value result = runOne(it);
  EXPECT_EQ(result["response"]["status"], "failed");
  EXPECT_EQ(result["request"]["meta"]["dns_info"]["whitelist_dns_check_start_ts"], 0.0);
}

TEST_F(WorkerStep, UnusedPortRunsThePingAndPortProbes) {
  testsupport::FakeTools tools;
  tools.Script("ping", "echo \"ping $1 [$2]\"");
  tools.Script("nc", "cat >/dev/null; echo \"nc $1 $2 $3\"");
  int port = testsupport::FreePort();
  Value it = item("http://127.0.0.1:" + std::to_string(port) + "/", "{}", R"({"advanced_diagnostics":true})");
  Value result = runOne(it);
  EXPECT_EQ(result["response"]["status"], "failed");
  const Value& conn = result["request"]["meta"]["conn_info"];
  ASSERT_TRUE(conn.contains("ping_results")) << conn.dump();
  EXPECT_EQ(conn["ping_results"].get<std::string>().rfind("ping -c 5 [", 0), 0u) << conn["ping_results"];
  ASSERT_TRUE(conn.contains("nc_results")) << conn.dump();
  EXPECT_EQ(conn["nc_results"].get<std::string>().rfind("nc -w 2 ", 0), 0u) << conn["nc_results"];
}

TEST_F(WorkerStep, UnknownNameRunsDig) {
  testsupport::FakeTools tools;
  tools.Script("dig", "echo \"dig $1\"");
  Value result = runOne(item("http://no-such-host.invalid:8080/"));
  EXPECT_EQ(result["response"]["status"], "failed");
  EXPECT_EQ(result["request"]["meta"]["conn_info"]["dig_results"], "dig no-such-host.invalid\n");
}

TEST_F(WorkerStep, MissingStoredFileIsReportedWithItsName) {
  testsupport::FakeService service;  // knows no file: the lookup answers 404
  testsupport::TempDir cache;
  RawServer target;
  worker.Host = service.BaseUrl();
  worker.FileCacheDir = cache.path().string();
  worker.FileCacheSize = 1;
  Value it = item(target.URL(), R"({"method":"POST","multipart_form":[{"hash":"","name":"a","value":"1"},
      {"hash":"abc","name":"up","filename":"report.csv"}]})", R"({"force_h2c":true})");
  Value result = runOne(it);
  const Value& error = result["response"]["error"];
  EXPECT_EQ(error["error_code"], "50009") << result["response"].dump();
  EXPECT_EQ(error["details"], Value::array({"report.csv : File Missing Error"}));
  EXPECT_TRUE(target.Requests().empty());
  EXPECT_FALSE(worker.Client->h2c);  // a step with a file error keeps its transport
}

// A listener whose accept queue is full: further connects are never answered, so they time out.
class FullBacklog {
 public:
  FullBacklog() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the handshakes settle in the queue
  }
  ~FullBacklog() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
  int port = 0;

 private:
  int fd = -1;
  std::vector<int> fillers;
};

TEST_F(WorkerStep, ConnectTimeoutIsRetriedOnce) {
  FullBacklog target;
  testsupport::FakeTools tools;
  tools.Script("ping", "exit 1");
  worker.StepTimeoutSeconds = 1;
  testsupport::LogCapture logs;
  auto started = std::chrono::steady_clock::now();
  Value result = runOne(item("http://127.0.0.1:" + std::to_string(target.port) + "/"));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(logs.Has("Retrying request ")) << logs.All();
  EXPECT_TRUE(logs.Has("Retry failed; got another i/o error"));
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_EQ(result["response"]["status"], "failed");
  const Value& conn = result["request"]["meta"]["conn_info"];
  EXPECT_FALSE(conn.contains("remote_ip"));
  EXPECT_FALSE(conn.contains("ping_results"));  // the ping failed: nothing stored
}

TEST_F(WorkerStep, ReadTimeoutAfterHeadersIsNotRetried) {
  testsupport::SocketServer silent([](int& fd, const std::atomic<bool>& stopping) {
    (void)testsupport::ReadRequestHead(fd);
    testsupport::SleepUnlessStopping(std::chrono::seconds(10), stopping);
  });
  worker.StepTimeoutSeconds = 1;  // the connection deadline is three times as long
  testsupport::FakeTools tools;
  tools.Script("ping", "echo pinged $2");
  testsupport::LogCapture logs;
  Value result = runOne(item("http://127.0.0.1:" + std::to_string(silent.port) + "/"));
  EXPECT_FALSE(logs.Has("Retrying request "));
  EXPECT_EQ(silent.accepted.load(), 1);
  EXPECT_EQ(result["response"]["status"], "failed");
  EXPECT_EQ(result["request"]["meta"]["conn_info"]["ping_results"], "pinged 127.0.0.1\n");
}

// --- TLS peers ---

class WorkerTLS : public WorkerStep {
 protected:
  testsupport::TempDir dir;
  testsupport::TestCerts certs = testsupport::MakeTestCerts(dir);
};

TEST_F(WorkerTLS, SelfSignedServerWithVerificationOff) {
  testsupport::OpenSSLServer server(certs, {}, &certs.selfSigned);
  std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
  Value result = runOne(item(url, "{}", R"({"verifySSL":false})"));
  EXPECT_EQ(result["response"]["status"], 200) << result["response"].dump();
  EXPECT_EQ(result["request"]["meta"]["conn_info"]["tls_version_used"], "TLS v1.3");
  EXPECT_EQ(result["response"]["tls_version_name"], "TLS v1.3");

  batcher = std::make_shared<testsupport::CollectingBatcher>();
  Worker verifying;
  verifying.Batcher = batcher;
  verifying.UseSystemCertPool = true;
  verifying.TeamId = "team";
  testsupport::RunStep(verifying, item(url));
  auto items = batcher->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["response"]["status"], "failed");
}

TEST_F(WorkerTLS, ClientCertificateFromTheItem) {
  testsupport::OpenSSLServer server(certs, {"-Verify", "1", "-CAfile", certs.ca.certPath});
  std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
  Value it = item(url, "{}", R"({"verifySSL":false})");
  it["clientCertificate"] = certs.client.certPem;
  it["clientCertificateKey"] = certs.client.keyPem;
  Value result = runOne(it);
  EXPECT_EQ(result["response"]["status"], 200) << result["response"].dump();

  // Certificate and key in one text.
  batcher = std::make_shared<testsupport::CollectingBatcher>();
  Worker combined;
  combined.Batcher = batcher;
  combined.UseSystemCertPool = true;
  Value both = item(url, "{}", R"({"verifySSL":false})");
  both["clientCertificate"] = certs.client.certPem + certs.client.keyPem;
  testsupport::RunStep(combined, both);
  ASSERT_EQ(batcher->Items().size(), 1u);
  EXPECT_EQ(batcher->Items()[0]["response"]["status"], 200);
}

TEST_F(WorkerTLS, EncryptedClientKeyNeedsItsPassphrase) {
  testsupport::OpenSSLServer server(certs, {"-Verify", "1", "-CAfile", certs.ca.certPath});
  std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
  // Legacy PEM encryption (DEK-Info) of the client key.
  std::string encPath = dir.File("enc.key");
  testsupport::Process conv({"openssl", "rsa", "-in", certs.client.keyPath, "-aes128", "-traditional", "-passout",
                             "pass:secret", "-out", encPath});
  ASSERT_EQ(conv.Wait(std::chrono::seconds(20)).exitCode, 0);
  std::string encrypted = testsupport::ReadFile(encPath);
  ASSERT_NE(encrypted.find("DEK-Info"), std::string::npos);

  Value good = item(url, "{}", R"({"verifySSL":false,"passphrase":"secret"})");
  good["clientCertificate"] = certs.client.certPem;
  good["clientCertificateKey"] = encrypted;
  EXPECT_EQ(runOne(good)["response"]["status"], 200);

  batcher = std::make_shared<testsupport::CollectingBatcher>();
  Worker wrong;
  wrong.Batcher = batcher;
  wrong.UseSystemCertPool = true;
  Value bad = good;
  bad["passphrase"] = "wrong";
  testsupport::RunStep(wrong, bad);
  ASSERT_EQ(batcher->Items().size(), 1u);
  Value response = batcher->Items()[0]["response"];
  EXPECT_EQ(response["status"], "failed");
}

TEST_F(WorkerTLS, HandshakeFailuresStepTheVersionDownFourTimes) {
  // Resets every connection during the handshake, as a TLS-intolerant front end does.
  testsupport::SocketServer front([](int& fd, const std::atomic<bool>&) {
    (void)testsupport::DrainFor(fd, std::chrono::milliseconds(50));
    testsupport::CloseWithReset(fd);
  });
  testsupport::LogCapture logs;
  Value result = runOne(item("https://127.0.0.1:" + std::to_string(front.port) + "/", "{}", R"({"verifySSL":false})"));
  EXPECT_EQ(front.accepted.load(), 5);
  EXPECT_TRUE(logs.Has("Trying out protocol TLS v1.0"));
  EXPECT_EQ(result["response"]["status"], "failed");
}

TEST_F(WorkerTLS, Http2OverTlsAndCleartext) {
  testsupport::NghttpdServer h2(dir, certs, false);
  Value result = runOne(item("https://127.0.0.1:" + std::to_string(h2.port) + "/", "{}",
                             R"({"verifySSL":false,"http_version_support":"h2,http/1.1"})"));
  EXPECT_EQ(result["request"]["meta"]["conn_info"]["http_protocol_version"], "HTTP/2.0");

  testsupport::NghttpdServer h2c(dir, certs, true);
  batcher = std::make_shared<testsupport::CollectingBatcher>();
  Worker cleartext;
  cleartext.Batcher = batcher;
  cleartext.UseSystemCertPool = true;
  testsupport::RunStep(cleartext, item("http://127.0.0.1:" + std::to_string(h2c.port) + "/", "{}",
                                       R"({"force_h2c":true})"));
  ASSERT_EQ(batcher->Items().size(), 1u);
  EXPECT_EQ(batcher->Items()[0]["request"]["meta"]["conn_info"]["http_protocol_version"], "HTTP/2.0");
  EXPECT_EQ(batcher->Items()[0]["response"]["status"], 200);
}

}  // namespace
}  // namespace ostrel
