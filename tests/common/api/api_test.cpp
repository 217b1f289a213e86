/*
 * Exercises the service API client from token masking and reply decoding up to whole requests over
 * HTTP against a fake service on the local host. The client's configuration, its HTTP clients, the
 * stop deadline and the log level are shared by the whole process, so a test that changes one of
 * them puts it back for those that follow. Results are judged on three sides: the returned status,
 * error and reply, the requests the fake service recorded, and the captured log lines.
 */
#include "common/api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include "common/log/log.h"
#include "common/utils/throttled_count.h"
#include "support/fake_service.h"
#include "support/hostile_replies.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace api = common::api;
namespace olog = common::log;
using testsupport::FakeService;
using testsupport::Reply;
using ::testing::HasSubstr;

namespace {

using testsupport::LogCapture;

// The token and version given here are the ones the header checks below expect, so a change here
// must be made there too.
api::ApiConfig testConfig() { return {"secret-token", "ostreld-agent v1.22", 4, std::chrono::seconds(30)}; }

// Configures the client once for the suite, while each test gets a fake service of its own, so
// handlers and recorded requests do not carry over from one test to the next.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    olog::SetupLog("DEBUG");
    // WithConfig reads REALM, and with the value "local" it replaces the version by "development".
    // Left set in the caller's environment, it would break the User-Agent check, so it must go
    // before WithConfig runs.
    unsetenv("REALM");
    common::ssl::ConfigureRootCA("", true);
    api::WithConfig(testConfig());
  }
  FakeService svc;
};

}  // namespace

TEST(MaskString, ShowsTheLastFourBytesOfLongTokensOnly) {
  // The limit is 16 bytes: 15 digits are masked whole, 16 keep their last four. Length is counted
  // in bytes, not characters: "é" takes two in UTF-8, so with 14 digits it makes 16 and gives
  // twelve x's followed by 1234.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "xxx"},
      {"abcde", "xxxxx"},
      {"123456789012345", "xxxxxxxxxxxxxxx"},
      {"1234567890123456", "xxxxxxxxxxxx3456"},
      {"é12345678901234", "xxxxxxxxxxxx1234"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(api::maskString(in), want) << in;
}

TEST(DecodeReply, EnvelopeRules) {
  struct Case {
    std::string body;
    bool hasReply;
    std::string err;  // "" for none
  };
  // An empty or blank body counts as end of input, and null gives neither reply nor error, so a
  // caller cannot take a missing error as proof of a reply. An object is kept even when its error
  // member makes the call fail. That member's text is its JSON form with sorted keys and with <
  // and > escaped. Bytes after the first complete object are ignored.
  const Case cases[] = {
      {"", false, "EOF"},
      {" \r\n\t", false, "EOF"},
      {"null", false, ""},
      {"[]", false, "Internal server error"},
      {"[1,2]", false, "Internal server error"},
      {"\"text\"", false, "Internal server error"},
      {"42", false, "Internal server error"},
      {"true", false, "Internal server error"},
      {"<html>502 Bad Gateway</html>", false, "Internal server error"},
      {"{\"data\":", false, "Internal server error"},
      {"{}", true, ""},
      {"{\"error\":null,\"data\":{}}", true, ""},
      {"{\"error\":\"bad token\"}", true, "\"bad token\""},
      {"{\"error\":{\"b\":1,\"a\":\"<x>\"}}", true, "{\"a\":\"\\u003cx\\u003e\",\"b\":1}"},
      {"{\"data\":{\"n\":1}} trailing bytes", true, ""},
  };
  for (const auto& c : cases) {
    auto r = api::decodeTessvaleApiReply(c.body, 200);
    EXPECT_EQ(r.reply.has_value(), c.hasReply) << c.body;
    EXPECT_EQ(r.err.text, c.err) << c.body;
    EXPECT_EQ(static_cast<bool>(r.err), !c.err.empty()) << c.body;
    EXPECT_EQ(r.status, 200);
  }
  // The error member's text keeps its quotes: eleven characters.
  EXPECT_EQ(api::decodeTessvaleApiReply("{\"error\":\"bad token\"}", 200).err.text.size(), 11u);
  // Numbers are read as 64-bit floats.
  auto r = api::decodeTessvaleApiReply("{\"data\":{\"n\":1}}", 200);
  // The integer literal 1 must come back as a float too, so code that reads numbers from a reply
  // cannot count on an integer type.
  EXPECT_TRUE((*r.reply)["data"]["n"].is_number_float());
}

TEST_F(ApiTest, GetCarriesAuthAndUserAgentButNoBody) {
  svc.Handle("GET", "/thing", [](const auto&) { return Reply{200, R"({"data":{"x":"y"}})"}; });
  auto r = api::MakeTessvaleApiRequest(svc.BaseUrl() + "/thing?a=1", "GET", "", true);
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ((*r.reply)["data"]["x"], "y");
  // The fake service matches on the path alone; the query string is recorded apart from it, in
  // rawQuery.
  auto recs = svc.Requests("GET", "/thing");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Header("Authorization"), "bearer secret-token");
  EXPECT_EQ(recs[0].Header("User-Agent"), "ostreld-agent v1.22");
  EXPECT_FALSE(recs[0].HasHeader("Content-Type"));
  EXPECT_EQ(recs[0].body, "");
  EXPECT_EQ(recs[0].rawQuery, "a=1");
}

TEST_F(ApiTest, BodyIsSentAsJson) {
  auto r = api::MakeTessvaleApiRequest(svc.BaseUrl() + "/post", "POST", R"({"k":1})", false);
  // No handler is set for /post, so the fake service gives its own 404 reply with an error member.
  EXPECT_EQ(r.status, 404);  // the envelope's error member decides, status only reported
  EXPECT_EQ(r.err.text, "\"not found\"");
  auto recs = svc.Requests("POST", "/post");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Header("Content-Type"), "application/json");
  // Seven is the byte length of {"k":1}.
  EXPECT_EQ(recs[0].Header("Content-Length"), "7");
  EXPECT_EQ(recs[0].body, R"({"k":1})");
}

TEST_F(ApiTest, StatusNeverDecidesSuccess) {
  // The three replies cross status and envelope: 500 and 401 without an error member succeed,
  // while 200 with one fails and still hands back the reply.
  svc.Handle("GET", "/s500", [](const auto&) { return Reply{500, R"({"data":{"items":[]}})"}; });
  svc.Handle("GET", "/s401", [](const auto&) { return Reply{401, R"({})"}; });
  svc.Handle("GET", "/s200err", [](const auto&) { return Reply{200, R"({"error":"nope","data":{}})"}; });
  auto a = api::MakeTessvaleApiRequest(svc.BaseUrl() + "/s500", "GET", "", true);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.status, 500);
  auto b = api::MakeTessvaleApiRequest(svc.BaseUrl() + "/s401", "GET", "", true);
  EXPECT_FALSE(b.err);
  EXPECT_EQ(b.status, 401);
  auto c = api::MakeTessvaleApiRequest(svc.BaseUrl() + "/s200err", "GET", "", true);
  EXPECT_EQ(c.err.text, "\"nope\"");
  EXPECT_TRUE(c.reply.has_value());
}

// A reply the agent cannot read is told at DEBUG every time, and at WARN once a minute with the count:
// a proxy's error page on every poll must not flood the log.
TEST_F(ApiTest, UnreadableRepliesAreLoggedEachAtDebugAndOnceAMinuteAtWarn) {
  api::WithConfig(testConfig());  // a fresh count of refusals
  const std::string html = "<html>bad gateway</html>";
  struct Case {
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {html, "invalid character '<' looking for beginning of value"},
      {"[1,2]", "expected a JSON object, got a list"},
      {"\"text\"", "expected a JSON object, got a text"},
  };
  LogCapture cap{nullptr};
  for (const auto& c : cases) {
    // Each round sets the handler for the same path anew. It holds the case by reference, which is
    // fine because the request ends before the loop moves on.
    svc.Handle("GET", "/refused", [&](const auto&) { return Reply{502, c.body, "text/html"}; });
    auto r = api::MakeTessvaleApiRequest(svc.BaseUrl() + "/refused", "GET", "", true);
    EXPECT_EQ(r.err.text, "Internal server error");
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.refused);
    EXPECT_FALSE(r.tooLarge);
    EXPECT_FALSE(r.reply.has_value());
    const std::string line = "Refused a reply of " + std::to_string(c.body.size()) +
                             " bytes from the Tessvale server: " + c.reason;
    EXPECT_EQ(cap.Count("[DEBUG] " + line + "\n"), 1u) << cap.All();
  }
  // Three refusals within the minute give one warning, raised by the first. That is why its count
  // is 1 and its size 24, the length of the html body; the other two are only added to the next
  // count.
  EXPECT_EQ(cap.Count("[WARN]"), 1u) << cap.All();
  EXPECT_EQ(cap.Count("[WARN] Refused a reply of 24 bytes from the Tessvale server: invalid character '<' looking for "
                      "beginning of value (1 refused since the last such warning)\n"),
            1u)
      << cap.All();
  EXPECT_EQ(cap.Count("[ERROR]"), 0u) << cap.All();
}

TEST(ThrottledCount, ReportsAtMostOncePerIntervalWithTheCountSinceTheLast) {
  using namespace std::chrono_literals;
  common::utils::ThrottledCount t(60s);
  // Times are passed in by hand, so a minute's interval is tested without waiting.
  const auto t0 = common::utils::ThrottledCount::Clock::time_point{} + 1h;
  EXPECT_EQ(t.Note(t0), std::optional<uint64_t>(1));
  EXPECT_EQ(t.Note(t0 + 1s), std::nullopt);
  EXPECT_EQ(t.Note(t0 + 59s), std::nullopt);
  // The notes at 1 s, 59 s and 60 s add up to 3. Exactly 60 s after the last report is already
  // late enough for the next one.
  EXPECT_EQ(t.Note(t0 + 60s), std::optional<uint64_t>(3));
  // This comes 140 s after the last report with nothing noted in between, so the count is just
  // this note.
  EXPECT_EQ(t.Note(t0 + 200s), std::optional<uint64_t>(1));
  t.Reset();
  // Only one second has passed since the last report; it is the Reset that lets this note through.
  EXPECT_EQ(t.Note(t0 + 201s), std::optional<uint64_t>(1));
}

// A reply's part nested too deep is stepped over: the rest of the reply is read (the manager then
// refuses the item that holds it).
TEST_F(ApiTest, ATooDeepPartDoesNotRefuseTheReply) {
  svc.Handle("GET", "/deep", [](const auto&) { return Reply{200, testsupport::DeepFetchReplyText(1000000)}; });
  auto r = api::MakeTessvaleApiRequest(svc.BaseUrl() + "/deep", "GET", "", true);
  ASSERT_FALSE(r.err) << r.err.text;
  // The deep part sat in the items list, which is still there but empty, so callers see a normal
  // reply without work.
  EXPECT_EQ((*r.reply)["data"]["items"], common::utils::Value::array());
}

// Replies up to 256 MiB are read; a larger one is refused at ERROR, every time, with the number of work
// items the part read holds, since those steps are lost.
TEST_F(ApiTest, RepliesAbove256MiBAreRefusedWithTheirItemCount) {
  const std::string item = testsupport::WorkItemText("big", 1, "http://127.0.0.1:9/");
  const std::string fits = testsupport::HugeFetchReplyText({item, item}, size_t{48} << 20);
  // One byte over 256 MiB, the smallest size that must be refused. The item count differs from the
  // reply above, so the 3 in the log line can only come from this one.
  const std::string over = testsupport::HugeFetchReplyText({item, item, item}, (size_t{256} << 20) + 1);
  svc.Handle("GET", "/fits", [&](const auto&) { return Reply{200, fits}; });
  svc.Handle("GET", "/over", [&](const auto&) { return Reply{200, over}; });
  LogCapture cap{nullptr};
  auto ok = api::MakeTessvaleApiRequest(svc.BaseUrl() + "/fits", "GET", "", true);
  ASSERT_FALSE(ok.err) << ok.err.text;
  EXPECT_EQ((*ok.reply)["data"]["items"].size(), 2u);
  auto r = api::MakeTessvaleApiRequest(svc.BaseUrl() + "/over", "GET", "", true);
  EXPECT_EQ(r.err.text, "Internal server error");
  EXPECT_TRUE(r.refused && r.tooLarge);
  EXPECT_EQ(cap.Count("[ERROR] Refused a reply of " + std::to_string(over.size()) +
                      " bytes from the Tessvale server: larger than 256 MiB; at least 3 work items in it will not "
                      "run\n"),
            1u)
      << cap.All().substr(0, 2000);
}

TEST_F(ApiTest, InvalidEncodingInAReplyBecomesReplacementCharacter) {
  svc.Handle("GET", "/odd", [](const auto&) {
    // Two kinds of broken text: an escaped surrogate without its partner in "a", and a raw byte
    // that is not valid UTF-8 in "b". Both must become U+FFFD, which is EF BF BD in UTF-8, with
    // the letters around them kept.
    return Reply{200, "{\"data\":{\"a\":\"x\\ud800y\",\"b\":\"x\xFFy\"}}"};
  });
  auto r = api::MakeTessvaleApiRequest(svc.BaseUrl() + "/odd", "GET", "", true);
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ((*r.reply)["data"]["a"], "x\xEF\xBF\xBDy");
  EXPECT_EQ((*r.reply)["data"]["b"], "x\xEF\xBF\xBDy");
}

TEST_F(ApiTest, StalledReplyEndsAsNetworkFailureAfterTheStallLimit) {
  const auto limit = std::chrono::milliseconds(300);
  auto client = api::API_INSECURE_HTTP_CLIENT();
  // The client is shared, so this also shows that no earlier test left a changed limit behind.
  ASSERT_EQ(client->stallLimit, common::ssl::kServiceStallLimit);
  client->stallLimit = limit;
  // A destructor does the reset because a failing ASSERT returns from the test at once and would
  // skip a plain statement at the end.
  struct Restore {
    std::shared_ptr<common::ssl::Client> c;
    ~Restore() { c->stallLimit = common::ssl::kServiceStallLimit; }
  } restore{client};
  // Stalled before the head, and part-way through the body.
  Reply beforeHead{200, "{}", "application/json", std::chrono::milliseconds(1500)};
  Reply midBody{200, R"({"data":{"items":[]}})"};
  // The body is 21 bytes long, so a stall after 10 falls inside it, once the head has already
  // arrived.
  midBody.stallAfter = 10;
  for (const Reply& reply : {beforeHead, midBody}) {
    LogCapture cap{nullptr};
    svc.Handle("GET", "/stall", [&](const auto&) { return reply; });
    const auto start = std::chrono::steady_clock::now();
    auto r = api::MakeTessvaleApiRequest(svc.BaseUrl() + "/stall", "GET", "", true);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.reply.has_value());
    EXPECT_GE(took, limit);
    // The upper bound lies below the 1500 ms delay of the first reply, so passing means the client
    // gave up by itself and did not just wait for the late head.
    EXPECT_LT(took, std::chrono::milliseconds(1400));
    EXPECT_THAT(cap.All(), HasSubstr("i/o timeout")) << cap.All();
  }
  svc.ReleaseStalls();
}

TEST_F(ApiTest, OnceTheStopBeganATricklingReplyEndsAtItsDeadline) {
  // A reply that moves a byte every 50 ms never stalls, but must not hold the stop past its deadline.
  const auto limit = std::chrono::milliseconds(500);
  auto client = api::API_INSECURE_HTTP_CLIENT();
  client->stallLimit = limit;
  struct Restore {
    std::shared_ptr<common::ssl::Client> c;
    ~Restore() {
      c->stallLimit = common::ssl::kServiceStallLimit;
      // Later tests of this process talk to the service again.
      common::ssl::BeginServiceStop(std::chrono::steady_clock::time_point::max());
    }
  } restore{client};
  // The body has 423 bytes, which at 50 ms each take about 21 seconds, far longer than the waits
  // below. The request can therefore end early only through the stop.
  Reply trickle{200, R"({"data":{"padding":")" + std::string(400, 'x') + "\"}}"};
  trickle.trickleEvery = std::chrono::milliseconds(50);
  svc.Handle("GET", "/trickle", [&](const auto&) { return trickle; });
  LogCapture cap{nullptr};
  // The request runs on another thread so that this one can begin the stop while the reply is
  // still coming in.
  auto reply = std::async(std::launch::async, [&] {
    return api::MakeTessvaleApiRequest(svc.BaseUrl() + "/trickle", "GET", "", true);
  });
  // Bytes keep coming past the stall limit: no stall.
  EXPECT_EQ(reply.wait_for(limit * 2), std::future_status::timeout);
  const auto stopAt = std::chrono::steady_clock::now();
  // The deadline is 500 ms from now. The request must be over within 900 ms of the stop, which
  // leaves 400 ms for scheduling.
  common::ssl::BeginServiceStop(stopAt + limit);
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, limit + std::chrono::milliseconds(400));
  auto r = reply.get();
  EXPECT_EQ(r.err.text, "Internal server error");
  EXPECT_THAT(cap.All(), HasSubstr("i/o timeout"));
  svc.ReleaseStalls();
}

TEST_F(ApiTest, ConnectionRefusedIsStatus500WithErrorLine) {
  LogCapture cap{nullptr};
  const int port = testsupport::FreePort();
  auto r = api::MakeTessvaleApiRequest("http://127.0.0.1:" + std::to_string(port) + "/x", "GET", "", true);
  EXPECT_TRUE(r.err);
  // No server answered, so this 500 is set by the client itself. Callers cannot tell it from a
  // real 500 by status alone; the missing reply and the error text show the difference.
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.reply.has_value());
  EXPECT_THAT(cap.All(), HasSubstr("[ERROR] Unable to retrieve Response from Tessvale server after "));
  // The failure names the method and the URL.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  EXPECT_THAT(r.err.text, ::testing::StartsWith("Get \"" + url + "\": dial tcp 127.0.0.1:"));
  EXPECT_THAT(cap.All(), HasSubstr(r.err.text));
}

TEST_F(ApiTest, MalformedUrlOrMethodSendsNothing) {
  // Each pair breaks one thing: a percent sign without two hex digits, a raw line feed in the URL,
  // and a space in the method. Status 0 sets these apart from a failed connection, which reports
  // 500.
  for (const auto& [url, method] : std::vector<std::pair<std::string, std::string>>{
           {svc.BaseUrl() + "/a%zz", "GET"}, {svc.BaseUrl() + "/a\nb", "GET"}, {svc.BaseUrl() + "/ok", "BAD METHOD"}}) {
    auto r = api::MakeTessvaleApiRequest(url, method, "", true);
    EXPECT_TRUE(r.err) << url;
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(svc.Requests().size(), 0u);
}

TEST_F(ApiTest, GetTeamListReturnsDataObject) {
  svc.SetTeams(nlohmann::json::array({{{"id", "t1"}, {"name", "Team One"}}}));
  auto [data, err] = api::GetTeamList(svc.BaseUrl(), true);
  ASSERT_FALSE(err) << err.text;
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)["teams"][0]["name"], "Team One");

  // A data member that is not an object gives no value and no error, so callers must check both
  // before they use the list.
  svc.SetAccountReply(Reply{200, R"({"data":[1]})"});
  auto noObject = api::GetTeamList(svc.BaseUrl(), true);
  EXPECT_FALSE(noObject.err);
  EXPECT_FALSE(noObject.value.has_value());

  svc.SetAccountReply(Reply{401, R"({"error":"unauthorized"})"});
  auto failed = api::GetTeamList(svc.BaseUrl(), true);
  EXPECT_EQ(failed.err.text, "\"unauthorized\"");
}

TEST(WithConfig, DebugLinesAndLocalRealm) {
  olog::SetupLog("DEBUG");
  LogCapture cap{nullptr};
  // REALM matters only while WithConfig runs. It is unset right after, yet the request below still
  // sends "development", because the version was fixed at configuration time.
  setenv("REALM", "local", 1);
  api::WithConfig({"abcdefgh", "ostreld-agent v1.22", 3, std::chrono::seconds(30)});
  unsetenv("REALM");
  const std::string all = cap.All();
  EXPECT_THAT(all, HasSubstr("[DEBUG] Configuring API client from configuration"));
  // Eight bytes are below the 16 from which a token's tail is shown, so nothing of it reaches the
  // log.
  EXPECT_THAT(all, HasSubstr("[DEBUG] API Bearer Token - xxxxxxxx"));
  EXPECT_THAT(all, HasSubstr("[DEBUG] API Client Version - ostreld-agent v1.22"));
  EXPECT_THAT(all, HasSubstr("[DEBUG] API Client Idle Connection Pool Size (per host) - 3"));
  EXPECT_THAT(all, HasSubstr("[DEBUG] API Client Idle Connection Pool Timeout - 30s"));
  EXPECT_EQ(api::ConfiguredVersion(), "development");

  FakeService svc;
  auto r = api::MakeTessvaleApiRequest(svc.BaseUrl() + "/account", "GET", "", true);
  ASSERT_EQ(svc.Requests().size(), 1u);
  EXPECT_EQ(svc.Requests()[0].Header("User-Agent"), "development");
  // Puts the shared configuration back, as later tests would otherwise send this token and
  // version.
  api::WithConfig(testConfig());
}

TEST(WithConfigDeathTest, BadConfigurationIsFatal) {
  // The threadsafe style runs the test binary afresh for each death check instead of only forking,
  // which matters in a process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<api::ApiConfig, std::string> cases[] = {
      {{"", "v", 1, std::chrono::seconds(30)}, "No auth token assigned"},
      {{"tok", "", 1, std::chrono::seconds(30)}, "No version number assigned"},
      {{"tok", "v", 0, std::chrono::seconds(30)}, "Idle connection pool size for API client much be greater than 0"},
  };
  for (const auto& [cfg, text] : cases) {
    // The text is matched as a regular expression against standard error, hence the escaped
    // brackets. Each configuration has a single bad field, so the message shows which check ended
    // the process.
    EXPECT_EXIT(api::WithConfig(cfg), ::testing::ExitedWithCode(1), "\\[FATAL\\] " + text) << text;
  }
}
