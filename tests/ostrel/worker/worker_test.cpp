// Whole steps through Worker::process against real loopback servers, checked on the result items.
#include <gtest/gtest.h>


#include <array>
#include <unistd.h>

#include "common/hosts/hosts.h"
#include "ostrel/worker/raw_server.h"
#include "ostrel/worker/work_item.h"
#include "ostrel/worker/worker_test_support.h"
#include "support/fake_service.h"
#include "support/fake_tools.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"
#include "support/process.h"
#include "support/recording_proxy.h"
#include "support/tls_fixtures.h"

namespace ostrel {
namespace {

using common::utils::Value;
using testsupport::ParseOrDie;
using testsupport::RawServer;

// Fixture for one worker and the batcher that collects its results. runOne reads the fixture's
// batcher while the worker writes to its own Batcher pointer, so a test that swaps in a fresh
// batcher must also assign worker.Batcher or build another Worker with it. Otherwise runOne looks
// into an empty collector.
class WorkerStep : public ::testing::Test {
 protected:
  // batcher has a default initialiser and is declared before worker, so both exist by the time
  // this body links them.
  WorkerStep() {
    worker.Id = "worker-1";
    worker.TeamId = "team";
    worker.Batcher = batcher;
    worker.UseSystemCertPool = true;
  }
  // A work item for `url` with `requestPatch` merged into its request and `itemPatch` into the item.
  Value item(const std::string& url, const std::string& requestPatch = "{}", const std::string& itemPatch = "{}") {
    // The base item carries just enough meta to be accepted. The url goes in before the patches,
    // so a patch may still override it, and itemPatch is applied last and wins over requestPatch.
    Value v = ParseOrDie(R"({"id":"test-1","step":3,"request":{"method":"GET","headers":{},
        "meta":{"bucket_id":"b1","organization_id":"o1","extra":{"k":1}}}})");
    v["request"]["url"] = url;
    // Merge patch semantics apply: objects merge key by key, a null removes its key, and an array
    // replaces the old value whole. A null inside an array therefore survives, as in the X-Multi
    // header of the first test.
    v["request"].merge_patch(ParseOrDie(requestPatch));
    v.merge_patch(ParseOrDie(itemPatch));
    return v;
  }
  // Runs the step and returns its one result item (fails the test when there is not exactly one).
  Value runOne(const Value& it) {
    testsupport::RunStep(worker, it);
    auto items = batcher->Items();
    // This check is not fatal, so the test carries on after a wrong count. An empty collector
    // gives a null Value instead of reading the front of an empty vector.
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? Value() : items.front();
  }
  std::shared_ptr<testsupport::CollectingBatcher> batcher = std::make_shared<testsupport::CollectingBatcher>();
  Worker worker;
};

TEST_F(WorkerStep, SendsHeadersAsWrittenAndReportsTheExchange) {
  RawServer server(RawServer::Ok(R"({"ok":true})", "Content-Type: application/json\r\n"));
  // Three things are under test here: a list value with mixed types, a lower-case "host", and a
  // Connection wish that the worker overrides.
  Value it = item(server.URL("/path"), R"({"headers":{"X-Multi":["a",2,null],"host":"example.test",
      "Connection":"keep-alive"}})");
  Value result = runOne(it);
  ASSERT_TRUE(server.WaitFor(1));
  auto got = server.Requests().front();
  EXPECT_EQ(got.requestLine, "GET /path HTTP/1.1");
  // One header line goes out per list element, and the number and the null count too: "a", 2 and
  // null make three lines. Count compares the exact spelling, so this also shows that the name was
  // not rewritten.
  EXPECT_EQ(got.Count("X-Multi"), 3);
  EXPECT_EQ(got.Header("Host"), "example.test");
  EXPECT_EQ(got.Header("User-Agent"), "tessvale-remote-ostrel/1.22");

  ASSERT_TRUE(result.is_object());
  // The five keys are id, step, note, request and response. A key added to the result item breaks
  // this on purpose.
  EXPECT_EQ(result.size(), 5u);
  EXPECT_EQ(result["id"], "test-1");
  EXPECT_TRUE(result["step"].is_number());
  // Read as a double so that the check holds whether the step comes back as 3 or 3.0.
  EXPECT_EQ(result["step"].get<double>(), 3);
  EXPECT_EQ(result["note"], "");
  const Value& req = result["request"];
  EXPECT_EQ(req["source"], "ostrel-agent");
  EXPECT_EQ(req["meta"]["bucket_id"], "b1");
  EXPECT_EQ(req["meta"]["extra"]["k"], 1.0);
  const Value& conn = req["meta"]["conn_info"];
  EXPECT_EQ(conn["remote_ip"], "127.0.0.1:" + std::to_string(server.port));
  EXPECT_EQ(conn["http_protocol_version"], "HTTP/1.1");
  // Checks presence alone, as the values depend on timing. The order of two of these stamps is
  // tested in ConnEndIsWhenTheHeadArrived.
  for (const char* key : {"get_conn_start_ts", "get_conn_end_ts", "request_header_done_ts", "request_body_done_ts",
                          "first_response_byte_ts", "conn_end_ts"}) {
    EXPECT_TRUE(conn.contains(key)) << key << " in " << conn.dump();
  }
  const Value& dns = req["meta"]["dns_info"];
  // 1.6e9 seconds after the Unix epoch falls in September 2020, so this rejects a zero or a time
  // counted from process start.
  EXPECT_GT(dns["whitelist_dns_check_start_ts"].get<double>(), 1.6e9);
  EXPECT_LE(dns["whitelist_dns_check_start_ts"].get<double>(), dns["whitelist_dns_check_done_ts"].get<double>());
  // The report shows what the worker settled on, not what the item asked for: keep-alive became
  // close, and Accept-Encoding was never in the item. Values are reported as lists even when there
  // is one.
  EXPECT_EQ(req["headers"]["Connection"], Value::array({"close"}));
  EXPECT_EQ(req["headers"]["Accept-Encoding"], Value::array({"gzip"}));
  EXPECT_EQ(result["response"]["status"], 200);
  EXPECT_FALSE(result["response"].contains("cookies"));
}

TEST_F(WorkerStep, Base64BodyIsSentDecodedAndReportedAsWritten) {
  RawServer server;
  // "aGk=" is base64 for "hi". The server must see the two decoded bytes and the length 2, while
  // the report repeats the four characters of the item.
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
  // A POST with no body still states its length, as the text "0" in a list, instead of leaving the
  // header out.
  EXPECT_EQ(result["request"]["headers"]["Content-Length"], Value::array({"0"}));
  Value get = item(server.URL());
  batcher = std::make_shared<testsupport::CollectingBatcher>();
}

TEST_F(WorkerStep, RawPathReachesTheServerUnchanged) {
  RawServer server;
  // A path that would not be written back the same way is kept as written, on an absolute-form line.
  Value kept = runOne(item(server.URL("/a%2Fb|c?x=1|2&y=%7C#part")));
  ASSERT_TRUE(server.WaitFor(1));
  // The fragment stays off the request line but is kept in the reported url. Compare "/a%2Fb" on
  // its own in the next test, which goes out in the ordinary path form.
  EXPECT_EQ(server.Requests().front().requestLine, "GET " + server.URL("/a%2Fb|c?x=1|2&y=%7C") + " HTTP/1.1");
  EXPECT_EQ(kept["request"]["url"], server.URL("/a%2Fb|c?x=1|2&y=%7C#part"));
}

TEST_F(WorkerStep, ReportedUrlKeepsFragmentAndAddsNothing) {
  RawServer server;
  // URL as written, request line, reported url, reported fragment.
  const std::array<std::array<std::string, 4>, 3> cases = {{
      {server.URL("/p?x=1#sec"), "GET /p?x=1 HTTP/1.1", server.URL("/p?x=1#sec"), "sec"},
      {"http://127.0.0.1:" + std::to_string(server.port), "GET / HTTP/1.1",
       "http://127.0.0.1:" + std::to_string(server.port), ""},
      {server.URL("/a%2Fb"), "GET /a%2Fb HTTP/1.1", server.URL("/a%2Fb"), ""},
  }};
  // The rounds share one server, so round i finds its request at index i after waiting for i + 1
  // of them. The batcher is new in each round, which lets the size check below expect exactly one
  // item.
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& [written, line, url, fragment] = cases[i];
    batcher = std::make_shared<testsupport::CollectingBatcher>();
    Worker w;
    w.Batcher = batcher;
    w.TeamId = "team";
    w.UseSystemCertPool = true;
    testsupport::RunStep(w, item(written));
    ASSERT_TRUE(server.WaitFor(i + 1));
    EXPECT_EQ(server.Requests()[i].requestLine, line);
    ASSERT_EQ(batcher->Items().size(), 1u);
    // Copied, not referenced: Items() may return a temporary, and the copy stays valid for the
    // checks that follow.
    const Value req = batcher->Items()[0]["request"];
    EXPECT_EQ(req["url"], url) << written;
    EXPECT_EQ(req["fragment"], fragment) << written;
    EXPECT_EQ(batcher->Items()[0]["response"]["status"], 200);
  }
}

TEST_F(WorkerStep, RedirectIsReportedNotFollowed) {
  RawServer server([](const testsupport::RawRequest&) {
    return std::string("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved");
  });
  Value result = runOne(item(server.URL("/start")));
  EXPECT_EQ(result["response"]["status"], 302);
  // No WaitFor is needed: RawServer stores a request before it sends the reply, so a step that has
  // read a 302 is already on record. A followed redirect would have added a second entry for
  // /elsewhere.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(WorkerStep, CookiesAreCarriedAndMerged) {
  RawServer server(RawServer::Ok("ok", "Set-Cookie: b=2\r\nSet-Cookie: c=3; Path=/\r\n"));
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port);
  Value it = item(server.URL("/x"));
  // The raw string is closed and reopened around origin, which holds the server's port and is
  // known only at run time.
  it["request"]["cookies"] = ParseOrDie(R"([{"URL":")" + origin + R"(","Name":"a","Value":"1","Path":"/","Index":0}])");
  Value result = runOne(it);
  ASSERT_TRUE(server.WaitFor(1));
  // The request carries the cookie from the item and nothing else, since b and c arrive later with
  // the response.
  EXPECT_EQ(server.Requests().front().Header("Cookie"), "a=1");
  const Value& cookies = result["response"]["cookies"];
  // The merged list starts with the cookie the item brought, followed by those of the response in
  // header order. Index is not the list position: c sits at position 2 and has Index 3.
  ASSERT_EQ(cookies.size(), 3u) << cookies.dump();
  EXPECT_EQ(cookies[0]["Name"], "a");
  EXPECT_EQ(cookies[1]["Name"], "b");
  EXPECT_EQ(cookies[1]["Index"], 1);
  EXPECT_EQ(cookies[2]["Index"], 3);
  // The response never names an origin for its cookies. The worker fills it in as scheme, host and
  // port, without the path /x.
  EXPECT_EQ(cookies[2]["URL"], origin);
}

// Ten steps run here, and all of them write to the fixture's batcher, so the single emptiness
// check at the end covers the lot. Giving a run its own batcher would take it out of that check.
TEST_F(WorkerStep, FaultsEndTheStepWithoutResultButWithDone) {
  RawServer server;
  // Pairs of request patch and item patch. Most put a value of the wrong type in a field. The
  // organization_id null works differently: as a merge patch it removes the key, so that case
  // tests a missing id.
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
    // A capture per run, so that a message logged by an earlier case cannot satisfy the checks of
    // this one.
    testsupport::LogCapture logs;
    Worker w;
    w.Batcher = batcher;
    w.UseSystemCertPool = true;
    w.TeamId = "team";
    testsupport::RunStep(w, item(server.URL(), requestPatch, itemPatch));
    EXPECT_TRUE(logs.Has("Recovered from error in worker")) << requestPatch << itemPatch;
    EXPECT_TRUE(logs.Has("Finished worker"));
  }
  // Set directly and not through item()'s patch, for the same reason as in nullItem: the null has
  // to reach the worker.
  Value nullCookies = item(server.URL());
  nullCookies["request"]["cookies"] = nullptr;
  testsupport::LogCapture logs;
  testsupport::RunStep(worker, nullCookies);
  EXPECT_TRUE(logs.Has("Recovered from error in worker"));
  EXPECT_TRUE(batcher->Items().empty());
}

TEST_F(WorkerStep, RefusedItemsWithoutMetaSendNothing) {
  testsupport::LogCapture logs;
  // Nothing but an empty request: with no meta there is no bucket to report to, so the refusal
  // shows up in the log and not as a result item.
  Value it = ParseOrDie(R"({"id":"t","step":1,"request":{}})");
  testsupport::RunStep(worker, it);
  EXPECT_TRUE(batcher->Items().empty());
  EXPECT_TRUE(logs.Has("Got nil meta data for request item, can't determine bucket."));

  Worker w2;
  w2.Batcher = batcher;
  w2.UseSystemCertPool = true;
  // A complete item apart from the erased meta, which shows that a usable url and method do not
  // make up for it.
  Value noMeta = item("http://127.0.0.1:9/");
  noMeta["request"].erase("meta");
  testsupport::RunStep(w2, noMeta);
  EXPECT_TRUE(batcher->Items().empty());
  EXPECT_TRUE(logs.Has("Unable to extract request from item: "));
}

TEST_F(WorkerStep, NoUrlWithMetaStillReportsTheFailure) {
  Value it = item("");
  // item("") has stored an empty url, and the key is removed so that the field is truly absent.
  // Since meta is still there, the failure has somewhere to go and becomes a result, unlike in the
  // test above.
  it["request"].erase("url");
  Value result = runOne(it);
  EXPECT_EQ(result["response"]["status"], "failed");
  // Host validation never began, so its start time stays at zero.
  EXPECT_EQ(result["request"]["meta"]["dns_info"]["whitelist_dns_check_start_ts"], 0.0);
}

// A resolver for host validation that answers every name with the given addresses, so steps can name
// hosts that exist nowhere.
common::hosts::Resolver NamesResolveTo(std::vector<common::hosts::IPAddr> addrs) {
  return [addrs](const std::string&) { return common::utils::Result<std::vector<common::hosts::IPAddr>>{addrs, {}}; };
}

// Sixteen bytes in network order, that is ::1. IPv4 addresses in these tests are lists of four.
const common::hosts::IPAddr kIPv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A refused connection has no remote address: the probes aim at the address the step tried to reach (the
// validated destination, or the URL's host when no lookup ran) and its port.
TEST_F(WorkerStep, RefusedStepProbesTheAddressItTriedToReach) {
  testsupport::FakeTools tools;
  tools.Script("ping", "echo \"ping $1 [$2]\"");
  tools.Script("nc", "cat >/dev/null; echo \"nc $1 $2 $3\"");
  const std::string port = std::to_string(testsupport::FreePort());
  worker.Resolve = NamesResolveTo({{127, 0, 0, 1}});
  struct Case {
    std::string url;
    bool lookupDisabled;
    std::string address;
  };
  for (const Case& c : {Case{"http://127.0.0.1:" + port + "/", false, "127.0.0.1"},
                        Case{"http://refusing.test:" + port + "/", false, "127.0.0.1"},
                        Case{"http://localhost:" + port + "/", true, "localhost"}}) {
    batcher = std::make_shared<testsupport::CollectingBatcher>();
    worker.Batcher = batcher;
    worker.DisableDnsLookup = c.lookupDisabled;
    Value result = runOne(item(c.url, "{}", R"({"advanced_diagnostics":true})"));
    EXPECT_EQ(result["response"]["status"], "failed") << c.url;
    const Value& conn = result["request"]["meta"]["conn_info"];
    EXPECT_EQ(conn.value("ping_results", ""), "ping -c 5 [" + c.address + "]\n") << c.url << conn.dump();
    EXPECT_EQ(conn.value("nc_results", ""), "nc -w 2 " + c.address + " " + port + "\n") << c.url << conn.dump();
  }
}

// A name with several addresses is reached while one of them refuses, whichever comes first.
TEST_F(WorkerStep, NameWithAnAddressDownIsReachedThroughTheOther) {
  RawServer server(RawServer::Ok("up"));
  worker.Resolve = NamesResolveTo({{127, 0, 0, 2}, {127, 0, 0, 1}});  // nothing listens on 127.0.0.2
  const std::string url = "http://two.test:" + std::to_string(server.port) + "/";
  for (int i = 0; i < 8; i++) {
    batcher = std::make_shared<testsupport::CollectingBatcher>();
    worker.Batcher = batcher;
    Value result = runOne(item(url));
    ASSERT_EQ(result["response"]["status"], 200) << "step " << i << ": " << result["response"].dump();
    EXPECT_EQ(result["request"]["meta"]["conn_info"]["remote_ip"], "127.0.0.1:" + std::to_string(server.port));
    EXPECT_EQ(result["request"]["destination_ip"], "127.0.0.1:" + std::to_string(server.port));
  }
}

TEST_F(WorkerStep, IPv6TargetsByLiteralAndByName) {
  RawServer server(RawServer::Ok("six"), "::1", 0);
  const std::string port = std::to_string(server.port);
  worker.Resolve = NamesResolveTo({kIPv6Loopback});  // a name with an IPv6 address only
  for (const std::string& url : {"http://[::1]:" + port + "/v6", "http://six.test:" + port + "/v6"}) {
    batcher = std::make_shared<testsupport::CollectingBatcher>();
    worker.Batcher = batcher;
    Value result = runOne(item(url));
    EXPECT_EQ(result["response"]["status"], 200) << url << ": " << result["response"].dump();
    EXPECT_EQ(result["response"]["body"], "six");
    EXPECT_EQ(result["request"]["meta"]["conn_info"]["remote_ip"], "[::1]:" + port);
    EXPECT_EQ(result["request"]["destination_ip"], "[::1]:" + port);
  }
  ASSERT_TRUE(server.WaitFor(2));
  EXPECT_EQ(server.Requests()[0].Header("Host"), "[::1]:" + port);
  EXPECT_EQ(server.Requests()[1].Header("Host"), "six.test:" + port);
}

TEST_F(WorkerStep, UnknownNameRunsDig) {
  testsupport::FakeTools tools;
  tools.Script("dig", "echo \"dig $1\"");
  // No resolver is installed here, so the normal lookup runs. The .invalid domain is reserved and
  // never resolves, and dig gets the bare host without the port.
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
  // The first part carries its value inline, while the second refers to a stored file by hash. The
  // error must name the filename, report.csv, because the hash abc would mean nothing to a reader.
  Value it = item(target.URL(), R"({"method":"POST","multipart_form":[{"hash":"","name":"a","value":"1"},
      {"hash":"abc","name":"up","filename":"report.csv"}]})", R"({"force_h2c":true})");
  Value result = runOne(it);
  const Value& error = result["response"]["error"];
  EXPECT_EQ(error["error_code"], "50009") << result["response"].dump();
  EXPECT_EQ(error["details"], Value::array({"report.csv : File Missing Error"}));
  // The missing file stops the step before anything is sent, so the target does not see a partial
  // form.
  EXPECT_TRUE(target.Requests().empty());
  EXPECT_FALSE(worker.Client->h2c);  // a step with a file error keeps its transport
}

// A listener whose accept queue is full: further connects are never answered, so they time out.
struct FullBacklog {
  // port and fillers are declared after listener and are ready when this body runs. The fillers
  // must stay open for as long as the step runs, since closing them could free room in the queue.
  FullBacklog() {
    for (int i = 0; i < 3; ++i) fillers.push_back(testsupport::ConnectLoopback(port, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the handshakes settle in the queue
  }
  const testsupport::LoopbackListener listener{0};
  const int port = listener.Port();
  std::vector<common::utils::UniqueFd> fillers;
};

TEST_F(WorkerStep, ConnectTimeoutIsRetriedOnce) {
  FullBacklog target;
  testsupport::FakeTools tools;
  tools.Script("ping", "exit 1");
  // One second per connect attempt. With the single retry the step takes about two seconds, and
  // the lower bound of 1900 ms below leaves a little slack for timer rounding.
  worker.StepTimeoutSeconds = 1;
  testsupport::LogCapture logs;
  auto started = std::chrono::steady_clock::now();
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port) + "/";
  Value result = runOne(item(url));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(logs.Has("Retrying request Get \"" + url + "\": dial tcp 127.0.0.1:")) << logs.All();
  EXPECT_TRUE(logs.Has("Retry failed; got another i/o error"));
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_EQ(result["response"]["status"], "failed");
  const Value& conn = result["request"]["meta"]["conn_info"];
  // No connection was made, so there is no peer address to report, though the lookup times are
  // still there.
  EXPECT_FALSE(conn.contains("remote_ip"));
  EXPECT_FALSE(conn.contains("ping_results"));  // the ping failed: nothing stored
  // The retry needed no lookup of its own: the DNS times stay those of the lookup that served it.
  const Value& dns = result["request"]["meta"]["dns_info"];
  ASSERT_TRUE(dns.contains("start_ts")) << dns.dump();
  ASSERT_TRUE(dns.contains("done_ts")) << dns.dump();
  EXPECT_LE(dns["start_ts"].get<double>(), dns["done_ts"].get<double>());
}

TEST_F(WorkerStep, ReadTimeoutAfterHeadersIsNotRetried) {
  testsupport::SocketServer silent([](int& fd, const std::atomic<bool>& stopping) {
    (void)testsupport::ReadRequestHead(fd);
    // Ten seconds outlast the three-second deadline, so the client gives up first. The sleep ends
    // early when the server stops, which keeps the teardown short.
    testsupport::SleepUnlessStopping(std::chrono::seconds(10), stopping);
  });
  worker.StepTimeoutSeconds = 1;  // the connection deadline is three times as long
  testsupport::FakeTools tools;
  tools.Script("ping", "echo pinged $2");
  testsupport::LogCapture logs;
  Value result = runOne(item("http://127.0.0.1:" + std::to_string(silent.port) + "/"));
  EXPECT_FALSE(logs.Has("Retrying request "));
  // The request head had already been read by the server, so sending it again could repeat its
  // effect. One accepted connection proves that it was not.
  EXPECT_EQ(silent.accepted.load(), 1);
  EXPECT_EQ(result["response"]["status"], "failed");
  EXPECT_EQ(result["request"]["meta"]["conn_info"]["ping_results"], "pinged 127.0.0.1\n");
}

// --- TLS peers ---

class WorkerTLS : public WorkerStep {
 protected:
  // Must stay before certs: the certificates are written into this directory, which also has to be
  // removed after them.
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
  // Same server, but the item does not mention verifySSL. Its failure shows that verification is
  // on by default and that the 200 above came from switching it off.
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
  // With a capital V, s_server insists on a client certificate, so a 200 proves that the worker
  // presented one.
  testsupport::OpenSSLServer server(certs, {"-Verify", "1", "-CAfile", certs.ca.certPath});
  std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
  Value it = item(url, "{}", R"({"verifySSL":false})");
  // Assigned directly because PEM text contains line breaks, which would have to be escaped inside
  // a JSON patch.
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
  // No clientCertificateKey is set this time, so the key has to be found in the certificate text.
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
  // -traditional asks for the old key format. Without it newer OpenSSL releases write PKCS#8,
  // which marks encryption differently.
  testsupport::Process conv({"openssl", "rsa", "-in", certs.client.keyPath, "-aes128", "-traditional", "-passout",
                             "pass:secret", "-out", encPath});
  ASSERT_EQ(conv.Wait(std::chrono::seconds(20)).exitCode, 0);
  std::string encrypted = testsupport::ReadFile(encPath);
  // Stops the test if the tool wrote another format, as the checks below would then say nothing
  // about DEK-Info keys.
  ASSERT_NE(encrypted.find("DEK-Info"), std::string::npos);

  Value good = item(url, "{}", R"({"verifySSL":false,"passphrase":"secret"})");
  good["clientCertificate"] = certs.client.certPem;
  good["clientCertificateKey"] = encrypted;
  EXPECT_EQ(runOne(good)["response"]["status"], 200);

  batcher = std::make_shared<testsupport::CollectingBatcher>();
  Worker wrong;
  wrong.Batcher = batcher;
  wrong.UseSystemCertPool = true;
  // A copy that differs in the passphrase alone, so the failure can have no other cause. It must
  // still produce a result item rather than end the step silently.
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
    // The short drain lets the client's first handshake message arrive, so the reset hits a
    // handshake in progress. A reset also looks different to the client from an orderly close.
    testsupport::CloseWithReset(fd);
  });
  testsupport::LogCapture logs;
  Value result = runOne(item("https://127.0.0.1:" + std::to_string(front.port) + "/", "{}", R"({"verifySSL":false})"));
  // One first attempt and four at lower versions make five connections.
  EXPECT_EQ(front.accepted.load(), 5);
  EXPECT_TRUE(logs.Has("Trying out protocol TLS v1.0"));
  EXPECT_EQ(result["response"]["status"], "failed");
}

TEST_F(WorkerTLS, Http2OverTlsAndCleartext) {
  // The last argument selects cleartext: false here for the https url, true below for the http
  // one.
  testsupport::NghttpdServer h2(dir, certs, false);
  Value result = runOne(item("https://127.0.0.1:" + std::to_string(h2.port) + "/", "{}",
                             R"({"verifySSL":false,"http_version_support":"h2,http/1.1"})"));
  EXPECT_EQ(result["request"]["meta"]["conn_info"]["http_protocol_version"], "HTTP/2.0");

  testsupport::NghttpdServer h2c(dir, certs, true);
  batcher = std::make_shared<testsupport::CollectingBatcher>();
  Worker cleartext;
  cleartext.Batcher = batcher;
  cleartext.UseSystemCertPool = true;
  // Without TLS there is no negotiation in which to agree on HTTP/2, so the item has to demand it
  // with force_h2c.
  testsupport::RunStep(cleartext, item("http://127.0.0.1:" + std::to_string(h2c.port) + "/", "{}",
                                       R"({"force_h2c":true})"));
  ASSERT_EQ(batcher->Items().size(), 1u);
  EXPECT_EQ(batcher->Items()[0]["request"]["meta"]["conn_info"]["http_protocol_version"], "HTTP/2.0");
  EXPECT_EQ(batcher->Items()[0]["response"]["status"], 200);
}

// --- Proxies ---

// A resolver for host validation that answers every name with loopback.
common::hosts::Resolver LoopbackNames() { return NamesResolveTo({{127, 0, 0, 1}}); }

TEST_F(WorkerStep, ProxiedStepsNameTheirHostToTheProxy) {
  worker.Resolve = LoopbackNames();
  RawServer target(RawServer::Ok("through"));
  testsupport::RecordingProxy proxy;
  testsupport::ProxyEnv env({{"http_proxy", proxy.URL()}});
  std::string authority = "target.test:" + std::to_string(target.port);
  Value result = runOne(item("http://" + authority + "/y"));
  ASSERT_EQ(proxy.RequestLines().size(), 1u);
  EXPECT_EQ(proxy.RequestLines()[0], "GET http://" + authority + "/y HTTP/1.1");
  EXPECT_EQ(result["response"]["status"], 200) << result["response"].dump();
  EXPECT_EQ(result["response"]["body"], "through");
  // Host validation still ran, and reports the address a direct connection would have used.
  EXPECT_GT(result["request"]["meta"]["dns_info"]["whitelist_dns_check_done_ts"].get<double>(), 0);
}

TEST_F(WorkerTLS, HttpsStepTunnelsToTheHostNameAndARefusedTunnelFails) {
  worker.Resolve = LoopbackNames();
  testsupport::OpenSSLServer target(certs, {});
  std::string authority = "target.test:" + std::to_string(target.port);
  {
    testsupport::RecordingProxy proxy;
    testsupport::ProxyEnv env({{"HTTPS_PROXY", proxy.URL()}});
    Value result = runOne(item("https://" + authority + "/", "{}", R"({"verifySSL":false})"));
    ASSERT_EQ(proxy.RequestLines().size(), 1u);
    EXPECT_EQ(proxy.RequestLines()[0], "CONNECT " + authority + " HTTP/1.1");
    EXPECT_EQ(result["response"]["status"], 200) << result["response"].dump();
  }
  testsupport::RecordingProxy refusing("403 Forbidden");
  testsupport::ProxyEnv env({{"HTTPS_PROXY", refusing.URL()}});
  batcher = std::make_shared<testsupport::CollectingBatcher>();
  Worker w;
  w.Batcher = batcher;
  w.TeamId = "team";
  w.UseSystemCertPool = true;
  w.Resolve = LoopbackNames();
  testsupport::RunStep(w, item("https://" + authority + "/", "{}", R"({"verifySSL":false})"));
  ASSERT_EQ(batcher->Items().size(), 1u);
  const Value response = batcher->Items()[0]["response"];
  EXPECT_EQ(response["status"], "failed") << response.dump();
  EXPECT_EQ(response["error"]["details"], "Forbidden") << response.dump();
  EXPECT_EQ(refusing.RequestLines().size(), 1u);  // a refusal is no reason to try older TLS versions
}

TEST_F(WorkerStep, ProxySettingThatDoesNotParseFailsTheStep) {
  RawServer target;
  testsupport::ProxyEnv env({{"HTTP_PROXY", "http://[::1"}});
  worker.Resolve = LoopbackNames();
  Value result = runOne(item("http://target.test:" + std::to_string(target.port) + "/"));
  EXPECT_EQ(result["response"]["status"], "failed");
  EXPECT_NE(result["response"]["error"]["details"].get<std::string>().find("invalid proxy address"), std::string::npos)
      << result["response"].dump();
  EXPECT_TRUE(target.Requests().empty());
}

// --- Framing, redirects and timing ---

TEST_F(WorkerStep, FramingHeadersAreTheTransports) {
  RawServer server;
  // The item claims 99 bytes for a five-byte body. "hello" is not valid base64, its length being
  // no multiple of four, and it goes out as written.
  Value it = item(server.URL(), R"({"method":"POST","body":"hello","headers":{"content-length":"99",
      "Transfer-Encoding":"chunked","Trailer":"X-Sum","X-Kept":"yes"}})");
  Value result = runOne(it);
  ASSERT_TRUE(server.WaitFor(1));
  auto got = server.Requests().front();
  EXPECT_EQ(got.Header("Content-Length"), "5");
  // Header names are compared by exact spelling, so the item's "content-length" would be counted
  // here while the transport's own "Content-Length" is not.
  EXPECT_EQ(got.Count("content-length") + got.Count("Transfer-Encoding") + got.Count("Trailer"), 0);
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(got.Header("X-Kept"), "yes");
  EXPECT_EQ(result["response"]["status"], 200);
  EXPECT_EQ(result["request"]["headers"]["Content-Length"], Value::array({"5"}));
}

TEST_F(WorkerStep, OnlyRedirectStatusesCloseTheBody) {
  RawServer server([](const testsupport::RawRequest&) {
    // A Location header does not make a redirect by itself: with status 300 the body must still be
    // read and reported.
    return std::string("HTTP/1.1 300 Multiple Choices\r\nLocation: /a\r\nContent-Length: 7\r\n\r\nchoices");
  });
  Value result = runOne(item(server.URL("/pick")));
  EXPECT_EQ(result["response"]["status"], 300) << result["response"].dump();
  EXPECT_EQ(result["response"]["body"], "choices");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(WorkerStep, ConnEndIsWhenTheHeadArrived) {
  // The head at once, then ten body bytes over two seconds.
  testsupport::SocketServer trickle([](int& fd, const std::atomic<bool>& stopping) {
    (void)testsupport::ReadRequestHead(fd);
    testsupport::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 10 && !stopping; i++) {
      testsupport::SleepUnlessStopping(std::chrono::milliseconds(200), stopping);
      testsupport::WriteAll(fd, "x");
    }
  });
  Value result = runOne(item("http://127.0.0.1:" + std::to_string(trickle.port) + "/"));
  EXPECT_EQ(result["response"]["body"], "xxxxxxxxxx");
  const Value& conn = result["request"]["meta"]["conn_info"];
  double firstByte = conn["first_response_byte_ts"].get<double>();
  double connEnd = conn["conn_end_ts"].get<double>();
  EXPECT_GE(connEnd, firstByte);
  // The body takes ten times 200 ms, about two seconds. A stamp taken after the body would put the
  // gap near 2.0, whereas one taken at the head keeps it far below 1.0.
  EXPECT_LT(connEnd - firstByte, 1.0) << conn.dump();
}

// --- TLS handshakes that fail or stall ---

TEST_F(WorkerTLS, AlertFromThePeerStepsTheVersionDownFourTimes) {
  testsupport::TLSAlertPeer refuser;
  testsupport::LogCapture logs;
  Value result = runOne(item("https://127.0.0.1:" + std::to_string(refuser.port()) + "/", "{}",
                             R"({"verifySSL":false})"));
  // An alert is a proper TLS answer and not a broken connection, yet it leads to the same five
  // attempts as the resets above.
  EXPECT_EQ(refuser.accepted(), 5);
  EXPECT_TRUE(logs.Has("Trying out protocol TLS v1.0"));
  EXPECT_EQ(result["response"]["status"], "failed");
  EXPECT_EQ(result["response"]["error"]["details"], "Network error: tls: handshake failure")
      << result["response"].dump();
}

TEST_F(WorkerTLS, StalledHandshakeIsAReadTimeoutAfterTheConnectionDeadline) {
  testsupport::TLSStallPeer silent;
  testsupport::FakeTools tools;
  tools.Script("ping", "exit 1");
  worker.StepTimeoutSeconds = 1;  // dial 1 s, reads and writes 3 s
  testsupport::LogCapture logs;
  Value result = runOne(item("https://127.0.0.1:" + std::to_string(silent.port()) + "/", "{}",
                             R"({"verifySSL":false})"));
  EXPECT_EQ(result["response"]["status"], "failed");
  // The header block never left: the early time-out retry sends it once more.
  EXPECT_TRUE(logs.Has("Retrying request "));
  // Compare ReadTimeoutAfterHeadersIsNotRetried, where the head had been sent and one connection
  // was all.
  EXPECT_EQ(silent.accepted(), 2);
  std::string message = result["response"]["error"]["message"];
  EXPECT_NE(message.find("during read operation after 3 seconds"), std::string::npos) << message;
  // The handshake never finished, so no version was agreed on.
  EXPECT_EQ(result["request"]["meta"]["conn_info"]["tls_version_used"], "Unknown");
}

}  // namespace
}  // namespace ostrel
