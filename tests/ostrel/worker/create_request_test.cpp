// Request construction from work items, without sending anything.
#include <gtest/gtest.h>

#include <mutex>

#include "common/log/log.h"
#include "common/ssl/client.h"
#include "common/utils/json.h"
#include "ostrel/worker/create_request.h"
#include "ostrel/worker/work_item.h"
#include "ostrel/worker/worker.h"
#include "support/log_capture.h"

namespace ostrel {

using testsupport::LogCapture;
namespace {

using common::utils::Value;

// The check is non-fatal, so after a parse error the test is marked failed but still runs on with
// whatever value came back.
Value parse(const std::string& text) {
  auto v = common::utils::ParseJson(text);
  EXPECT_FALSE(v.err) << text;
  return v.value;
}

// A work item with everything a request needs; `patch` is merged into its `request`.
Value itemWith(const std::string& requestPatch = "{}") {
  Value item = parse(R"({"id":"t1","step":3,"request":{"method":"GET","url":"http://127.0.0.1:9/x",
      "headers":{},"meta":{"bucket_id":"b1","organization_id":"o1"}}})");
  // A merge patch works key by key: {"meta":{"bucket_id":7}} keeps organization_id, a null deletes
  // its key, and arrays or plain values replace the old ones whole.
  item["request"].merge_patch(parse(requestPatch));
  return item;
}

// Each test gets a fresh worker and context, so changes a test makes to the worker's fields do not
// reach the next one.
class CreateRequest : public ::testing::Test {
 protected:
  CreateRequest() {
    worker.Id = "w1";
    worker.TeamId = "team";
    worker.DisableDnsLookup = true;
  }
  // Takes the item by non-const reference because createRequest writes scratch entries back into
  // it. The null argument is the cookie jar; the cookie test calls the worker directly to pass
  // one.
  common::utils::Result<std::optional<common::ssl::Request>> build(Value& item) {
    return worker.createRequest(item, nullptr, ctx);
  }
  // Names are compared byte for byte and values come back in request order, so differently spelled
  // duplicates can be told apart.
  std::vector<std::string> values(const common::ssl::Request& r, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) {
      if (h.name == name) out.push_back(h.value);
    }
    return out;
  }
  Worker worker;
  std::shared_ptr<common::utils::Context> ctx = std::make_shared<common::utils::Context>();
};

// Each item gets past the checks of the cases before it and fails at the next one. Failures from
// "Request was empty" through the header check bring back an empty request; a nil request and
// failures from the metadata check on bring back none.
TEST_F(CreateRequest, RefusalsInOrder) {
  struct Case {
    std::string item;
    std::string failure;
    bool request;  // the empty request comes back beside the failure
  };
  // The host alone is 254 bytes, within the limit; the five bytes of ":8080" push it over, which
  // shows that the port is counted.
  const std::string host255 = std::string(250, 'a') + ".com";  // with ":8080" = 259 bytes
  const Case cases[] = {
      {R"({"id":"t"})", "Request was nil", false},
      {R"({"request":null})", "Request was nil", false},
      {R"({"request":{}})", "Request was empty", true},
      {R"({"request":{"method":"GET","headers":{}}})", "No URL to construct request", true},
      {R"({"request":{"url":"","headers":{}}})", "No URL to construct request", true},
      {R"({"request":{"url":"http://a b/","headers":{}}})", "parse \"http://a b/\": invalid character \" \" in host name", true},
      {R"({"request":{"url":"http://)" + host255 + R"(:8080/","headers":{}}})",
       "Invalid URL, DNS restrictions limit URL hostnames to 255 characters or less", true},
      {R"({"request":{"url":"http://a/","meta":{"bucket_id":"b"}}})", "No header key in request", true},
      {R"({"request":{"url":"http://a/","headers":null}})", "No header key in request", true},
      {R"({"request":{"url":"http://a/","headers":{}}})", "Request missing metadata", false},
      {R"({"request":{"url":"http://a/","headers":{},"meta":"x"}})", "Request missing metadata", false},
      {R"({"request":{"url":"http://a/","headers":{},"meta":{}}})", "Request missing bucket information", false},
      {R"({"request":{"url":"http://a/","headers":{},"meta":{"bucket_id":"b"}}})", "Request missing HTTP method",
       false},
      {R"({"request":{"method":"GE T","url":"http://a/","headers":{},"meta":{"bucket_id":"b"}}})",
       "net/http: invalid method \"GE T\"", false},
  };
  for (const auto& c : cases) {
    Value item = parse(c.item);
    auto [req, err] = build(item);
    EXPECT_EQ(err.text, c.failure) << c.item;
    EXPECT_EQ(req.has_value(), c.request) << c.item;
    // The request beside a failure is a blank one: its URL is empty even where the item carried a
    // valid URL.
    if (req && c.request) {
      EXPECT_EQ(req->method, "GET");
      EXPECT_EQ(req->url, "");
      EXPECT_FALSE(req->body);
    }
  }
}

// 251 letters plus ".com" make exactly 255 bytes without a port, so the limit is inclusive.
TEST_F(CreateRequest, HostPartOf255BytesPasses) {
  std::string host = std::string(251, 'a') + ".com";  // 255 bytes
  Value item = itemWith(R"({"url":"http://)" + host + R"(/p"})");
  auto [req, err] = build(item);
  EXPECT_FALSE(err) << err.text;
  ASSERT_TRUE(req);
}

// A value of the wrong JSON type throws WorkItemFault, unlike the refusals above, which are
// returned as error text. Each patch goes onto its own valid item, so it is the only thing wrong
// with it.
TEST_F(CreateRequest, WrongTypesAreFaults) {
  const char* patches[] = {
      R"({"url":5})",        R"({"headers":"x"})",         R"({"meta":{"bucket_id":7}})",
      R"({"method":true})",  R"({"body":{"a":1}})",        R"({"multipart_form":"x"})",
      R"({"binary_body":{}})",
  };
  for (const char* p : patches) {
    Value item = itemWith(p);
    EXPECT_THROW((void)build(item), WorkItemFault) << p;
  }
  Value item = itemWith();
  item["request"] = "text";
  EXPECT_THROW((void)build(item), WorkItemFault);

  worker.TeamId = "";
  Value nullAllowed = itemWith();
  // This entry sits beside "request", not inside it, so it is assigned directly: itemWith patches
  // only the request, and a merge patch would drop the null.
  nullAllowed["internalProxyAllowed"] = nullptr;
  EXPECT_THROW((void)build(nullAllowed), WorkItemFault);
}

// Besides returning the request, createRequest leaves the bucket on the worker and the lookup
// result and check times on the item.
TEST_F(CreateRequest, BucketKeyAndScratchEntries) {
  Value item = itemWith();
  auto [req, err] = build(item);
  ASSERT_TRUE(req);
  EXPECT_FALSE(err);
  EXPECT_EQ(worker.BucketKey, "b1");
  EXPECT_EQ(item["destination_ip"], "DNS lookup disabled");
  int64_t start = std::stoll(item["whitelist_dns_check_start_ts"].get<std::string>());
  int64_t done = std::stoll(item["whitelist_dns_check_done_ts"].get<std::string>());
  // The times are stored as decimal text in nanoseconds. The lower bound, 1.6 * 10^18, fits in
  // int64_t and would catch a value written in seconds or milliseconds. Start and done may be
  // equal when the clock does not advance between them.
  EXPECT_GT(start, 1600000000LL * 1000000000LL);
  EXPECT_LE(start, done);
}

// An array becomes one header per element, with null as an empty value.
TEST_F(CreateRequest, HeaderValuesKeepSpellingAndExpandArrays) {
  Value item = itemWith(R"({"headers":{"X-List":[1,"a",null,true],"x-lower":"v",
      "X-Num":5,"X-Obj":{"b":2,"a":"<"},"X-Arr-Obj":[{"k":[1.5]}]}})");
  item["request"]["headers"]["X-Null"] = nullptr;  // a merge patch would drop a null
  auto [req, err] = build(item);
  ASSERT_TRUE(req);
  EXPECT_EQ(values(*req, "X-List"), (std::vector<std::string>{"1", "a", "", "true"}));
  EXPECT_EQ(values(*req, "x-lower"), std::vector<std::string>{"v"});
  EXPECT_EQ(values(*req, "X-Null"), std::vector<std::string>{""});
  // A bare number or object yields no header at all, although the same kinds of value inside an
  // array are written as text, objects as compact JSON.
  EXPECT_TRUE(values(*req, "X-Num").empty());
  EXPECT_TRUE(values(*req, "X-Obj").empty());
  EXPECT_EQ(values(*req, "X-Arr-Obj"), std::vector<std::string>{R"({"k":[1.5]})"});
}

// The override moves into the request's host field and every spelling leaves the header list,
// while the URL keeps its own address.
TEST_F(CreateRequest, HostOverrideRemovesEveryHostSpelling) {
  Value item = itemWith(R"({"headers":{"host":"other.example:8443","HOST":[]}})");
  auto [req, err] = build(item);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->host, "other.example:8443");
  for (const auto& h : req->headers) EXPECT_NE(h.name == "host" || h.name == "HOST", true) << h.name;
  EXPECT_EQ(req->url, "http://127.0.0.1:9/x");

  // An empty array supplies no override, so the host falls back to the URL's host and port.
  Value plain = itemWith(R"({"headers":{"HOST":[]}})");
  auto [req2, err2] = build(plain);
  ASSERT_TRUE(req2);
  EXPECT_EQ(req2->host, "127.0.0.1:9");
}

// The default agent is added unless a header is spelled exactly "User-Agent"; a lower-case one is
// kept and the default goes out beside it.
TEST_F(CreateRequest, UserAgentRules) {
  Value own = itemWith(R"({"headers":{"User-Agent":"mine"}})");
  auto [r1, e1] = build(own);
  EXPECT_EQ(values(*r1, "User-Agent"), std::vector<std::string>{"mine"});

  Value lower = itemWith(R"({"headers":{"user-agent":"mine"}})");
  auto [r2, e2] = build(lower);
  EXPECT_EQ(values(*r2, "user-agent"), std::vector<std::string>{"mine"});
  EXPECT_EQ(values(*r2, "User-Agent"), std::vector<std::string>{"tessvale-remote-ostrel/1.22"});

  // The flag picks both the prefix and the version source: true uses the second argument with 1.0
  // as fallback, false uses the third with 2.0.
  EXPECT_EQ(AgentUserAgent(true, "1.22", ""), "tessvale-remote-ostrel/1.22");
  EXPECT_EQ(AgentUserAgent(true, "", ""), "tessvale-remote-ostrel/1.0");
  EXPECT_EQ(AgentUserAgent(false, "1.22", "abc"), "tessvale-ostrel/abc");
  EXPECT_EQ(AgentUserAgent(false, "", ""), "tessvale-ostrel/2.0");
}

TEST_F(CreateRequest, BodyRules) {
  struct Case {
    std::string patch;
    // nullopt means that the request has no body at all, which is what an empty string, a null or
    // an empty binary_body must give.
    std::optional<std::string> body;
    std::optional<std::string> contentType;
  };
  // Decoding needs a non-empty content type and valid base64. When decoding succeeds, that type
  // replaces the item's own Content-Type header, as "aGk=" with text/plain becomes "hi"; when it
  // fails, the text is sent as it stands and the type is not applied. An empty multipart form does
  // not hide the body.
  const Case cases[] = {
      // Four letters that happen to be base64 are decoded when a content type comes with them.
      {R"({"body":"test","content_type":"application/octet-stream"})", std::string("\xb5\xeb\x2d"),
       "application/octet-stream"},
      {R"({"body":"test"})", "test", std::nullopt},
      {R"({"body":"test","content_type":""})", "test", std::nullopt},
      {R"({"body":"not base64!","content_type":"image/png"})", "not base64!", std::nullopt},
      {R"({"body":"aGk=","content_type":"text/plain","headers":{"Content-Type":"x/y"}})", "hi", "text/plain"},
      {R"({"body":""})", std::nullopt, std::nullopt},
      {R"({"body":null})", std::nullopt, std::nullopt},
      {R"({"binary_body":[]})", std::nullopt, std::nullopt},
      {R"({"multipart_form":[],"body":"x"})", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    Value item = itemWith(c.patch);
    auto [req, err] = build(item);
    ASSERT_TRUE(req) << c.patch;
    // The body is dereferenced so that its bytes are compared, with a missing body mapped to
    // nullopt.
    EXPECT_EQ(req->body ? std::optional<std::string>(*req->body) : std::nullopt, c.body) << c.patch;
    auto ct = values(*req, "Content-Type");
    EXPECT_EQ(ct.empty() ? std::nullopt : std::optional<std::string>(ct.front()), c.contentType) << c.patch;
  }
}

// Neither "%2F" is decoded nor "|" escaped, in path or query; normalising the URL would ask the
// server for a different resource.
TEST_F(CreateRequest, RawPathKeptOnTheWire) {
  Value item = itemWith(R"({"url":"http://127.0.0.1:9/a%2Fb|c?x=1|2"})");
  auto [req, err] = build(item);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url, "http://127.0.0.1:9/a%2Fb|c?x=1|2");
}

TEST_F(CreateRequest, CookieJarReplacesTheCookieHeader) {
  CookieJar jar;
  auto stored = ParseSetCookie("a=fromjar; Path=/");
  ASSERT_TRUE(stored);
  jar.SetCookies("http://127.0.0.1:9/", {*stored});
  Value item = itemWith(R"({"headers":{"Cookie":"b=fromtest; a=override"}})");
  // Called directly because build() passes no jar.
  auto [req, err] = worker.createRequest(item, &jar, ctx);
  ASSERT_TRUE(req);
  auto cookies = values(*req, "Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // Both names arrive once; the test's value for a wins only when its default path matches the stored one.
  EXPECT_NE(cookies.front().find("b=fromtest"), std::string::npos) << cookies.front();

  // Without a jar the Cookie header passes through unchanged.
  Value without = itemWith(R"({"headers":{"Cookie":"kept=1"}})");
  auto [req2, err2] = build(without);
  EXPECT_EQ(values(*req2, "Cookie"), std::vector<std::string>{"kept=1"});
}

// The https request must come first: both builds share one client, and the http one switches its
// h2c flag on.
TEST_F(CreateRequest, ForcedH2cSwitchesTheTransportForHttpOnly) {
  worker.ForceH2c = true;
  worker.TLSConfig = common::ssl::BuildTLSConfig(true);
  worker.Client = common::ssl::BuildClientFromConfigWithHttpVersion(worker.TLSConfig, 90, false, true, "http/1.1");
  Value https = itemWith(R"({"url":"https://127.0.0.1:9/"})");
  (void)build(https);
  EXPECT_FALSE(worker.Client->h2c);
  Value http = itemWith();
  (void)build(http);
  EXPECT_TRUE(worker.Client->h2c);
}

TEST_F(CreateRequest, LoggedItemsMaskSecrets) {
  // The capture has to exist before build() runs, since the item is logged during that call.
  LogCapture logs;
  // The null request makes createRequest give up early and log the item. Both secret values start
  // with "SECRET", so one search covers them.
  Value item = parse(R"({"clientCertificateKey":"SECRETKEY","passphrase":"SECRETPASS","request":null})");
  (void)build(item);
  std::string text = logs.All();
  // Proves that the line was logged; without it the search for secrets would also pass on an empty
  // log.
  EXPECT_NE(text.find("Got nil request for item"), std::string::npos);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace ostrel
