// Work fetch against the fake service: query, free slots, the failure table and malformed batches.
#include <gmock/gmock.h>

#include <future>

#include "ostrel/manager/manager_test_support.h"
#include "ostrel/metrics/agent_metrics.h"
#include "support/hostile_replies.h"
#include "support/temp_dir.h"

using namespace managertest;
using testsupport::Reply;
using ostrel::FetchResult;
using ostrel::Metrics;
using ::testing::HasSubstr;

TEST_F(ManagerFixture, FetchSendsSortedFormEncodedQuery) {
  FetchOnce("pull");
  auto recs = svc.Requests("GET", "/sdk/ostrel/");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].path, "/sdk/ostrel/team-1");
  // The names are in alphabetical order, and values are form encoded: "lab one" becomes "lab+one"
  // and a slash becomes %2F.
  EXPECT_EQ(recs[0].rawQuery,
            "agent_id=agent-1&disconnect_timeout=5&host_os=linux&hostname=host-a&install_dir=%2Fopt%2Fagent"
            "&ip_address=10.0.0.1&mode=pull&name=lab+one&timeout=20");
  EXPECT_EQ(recs[0].Header("Authorization"), "bearer secret-token");
  EXPECT_EQ(recs[0].Header("User-Agent"), "ostreld-agent v1.22");
  // The fetch takes itself off the group when it ends; a leftover count would make the stop wait
  // forever.
  EXPECT_EQ(ostrel::ManagerTestPeer::FetchGroup(*m).Count(), 0);

  // Empty values keep their key; "peek" differs only in the mode.
  m->settings.ipAddress = "";
  m->settings.name = "a&b=c~d";
  FetchOnce("peek");
  recs = svc.Requests("GET", "/sdk/ostrel/");
  ASSERT_EQ(recs.size(), 2u);
  // The ampersands at both ends pin the whole fields. In the name, "&" and "=" are escaped so they
  // cannot split the query, while "~" stays.
  EXPECT_THAT(recs[1].rawQuery, HasSubstr("&ip_address=&mode=peek&name=a%26b%3Dc~d&"));
}

TEST_F(ManagerFixture, FreeSlotTestDecidesWhetherToFetch) {
  m->settings.threads = 3;
  svc.QueueWorkItems({Item(1, "a"), Item(1, "b"), Item(1, "c")});
  FetchOnce();
  // The gate holds started workers until Release, so these three keep their slots for the steps
  // below.
  ASSERT_TRUE(gate.WaitStarted(3));
  EXPECT_EQ(m->WorkersCount(), 3);

  // Every slot taken: nothing is sent and the error count stays.
  FetchOnce();
  EXPECT_EQ(svc.Count("GET", "/sdk/ostrel/"), 1u);
  EXPECT_EQ(cap.Count("[ERROR] No open slots for work"), 1u);
  EXPECT_EQ(m->FetchErrors(), 0);

  // One free slot: the fetch goes out and every item of the reply starts, past the limit.
  m->settings.threads = 4;
  svc.QueueWorkItems({Item(2, "d"), Item(2, "e"), Item(2, "f")});
  FetchOnce();
  EXPECT_EQ(svc.Count("GET", "/sdk/ostrel/"), 2u);
  ASSERT_TRUE(gate.WaitStarted(6));
  // Three held workers and three new ones make six against a limit of four: slots are tested once,
  // before the request, and not per item.
  EXPECT_EQ(m->WorkersCount(), 6);

  gate.Release();
  // Workers leave the count on their own threads after the release, so the zero is waited for.
  EXPECT_TRUE(Eventually([&] { return m->WorkersCount() == 0; }));
}

TEST_F(ManagerFixture, ASecondDoneFreesNothing) {
  auto first = ostrel::ManagerTestPeer::CreateWorker(*m);
  auto second = ostrel::ManagerTestPeer::CreateWorker(*m);
  EXPECT_EQ(m->WorkersCount(), 2);
  first->FinishedSignal->Send("done");
  // If the repeat counted again, the total would drop to 0 while the second worker still runs, and
  // the manager would see a free slot that is taken.
  first->FinishedSignal->Send("done");
  EXPECT_EQ(m->WorkersCount(), 1);
  second->FinishedSignal->Send("done");
  EXPECT_EQ(m->WorkersCount(), 0);
}

TEST_F(ManagerFixture, FailedFetchesCountAndSuccessResets) {
  SetUpTestSuite();  // a fresh count of refused replies: the first of this test warns
  // The counter may already hold earlier refusals, so the end of the test compares a difference.
  const uint64_t refusedBefore = Metrics().Fetches(FetchResult::Refused);
  struct Case {
    std::string what;
    Reply reply;
    bool ok;
    std::string warn;  // expected WARN text; "" for no WARN line about the fetch
  };
  // The order of the rows matters. Errors climb 1, 2, 3, 4 over the first four, the deep part sets
  // them back to 0, and counting starts again. The HTTP status does not decide: a 500 with a
  // proper envelope succeeds, and a 200 with an error member fails. The first unreadable reply
  // warns, which is why the later "json array" row expects silence.
  const Case cases[] = {
      {"empty body", Reply{200, ""}, false, "Unable to retrieve ostrel work: EOF"},
      {"html", Reply{502, "<html>bad gateway</html>", "text/html"}, false, "Refused a reply of 24 bytes"},
      {"json null", Reply{200, "null"}, false, ""},
      // Within a minute of the first, an unreadable reply is told at DEBUG only.
      {"json array", Reply{200, "[1,2]"}, false, ""},
      {"deep part", Reply{200, testsupport::DeepFetchReplyText(1000000)}, true, ""},
      {"error member", Reply{200, R"({"error":"bad token"})"}, false, "Unable to retrieve ostrel work: \"bad token\""},
      {"error object", Reply{401, R"({"error":{"b":2,"a":1}})"}, false, R"(Unable to retrieve ostrel work: {"a":1,"b":2})"},
      {"no data", Reply{200, R"({"other":1})"}, false, "Unable to retrieve ostrel work: "},
      {"data null", Reply{200, R"({"data":null})"}, false, "Unable to retrieve ostrel work: "},
      {"data text", Reply{200, R"({"data":"x"})"}, false, "malformed batch"},
      {"data number", Reply{200, R"({"data":3})"}, false, "malformed batch"},
      {"data list", Reply{200, R"({"data":[]})"}, false, "malformed batch"},
      {"data bool", Reply{200, R"({"data":true})"}, false, "malformed batch"},
      {"items missing", Reply{200, R"({"data":{}})"}, false, "malformed batch"},
      {"items object", Reply{200, R"({"data":{"items":{}}})"}, false, "malformed batch"},
      {"items null", Reply{200, R"({"data":{"items":null}})"}, false, "malformed batch"},
      {"500 with envelope", Reply{500, R"({"data":{"items":[]}})"}, true, ""},
      {"after success", Reply{200, ""}, false, "EOF"},
      {"empty items", Reply{200, R"({"data":{"items":[]},"more":1})"}, true, ""},
  };
  for (const auto& c : cases) {
    const int32_t before = m->FetchErrors();
    const size_t warnsBefore = cap.Count("[WARN]");
    svc.QueueFetchReply(c.reply);
    FetchOnce();
    if (c.ok) {
      // A success sets the count to zero whatever it was before, rather than lowering it by one.
      EXPECT_EQ(m->FetchErrors(), 0) << c.what;
    } else {
      EXPECT_EQ(m->FetchErrors(), before + 1) << c.what;
    }
    if (c.warn.empty()) {
      // Comparing totals also catches a warning that a quiet row should not have written.
      EXPECT_EQ(cap.Count("[WARN]"), warnsBefore) << c.what;
    } else {
      EXPECT_EQ(cap.Count("[WARN]"), warnsBefore + 1) << c.what;
      EXPECT_THAT(cap.Matching("[WARN]").back(), HasSubstr(c.warn)) << c.what;
    }
  }
  EXPECT_EQ(m->WorkersCount(), 0);
  // The two are "html" and "json array". The empty body, the null and the malformed batches are
  // failed fetches too, but are not counted as refused.
  EXPECT_EQ(Metrics().Fetches(FetchResult::Refused) - refusedBefore, 2u);
}

TEST_F(ManagerFixture, TransportFailureCountsWithBothLines) {
  // A port with no listener makes the connection itself fail, so no reply is ever read.
  m->settings.host = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  FetchOnce();
  EXPECT_EQ(m->FetchErrors(), 1);
  EXPECT_EQ(cap.Count("[ERROR] Unable to retrieve Response from Tessvale server after "), 1u);
  EXPECT_EQ(cap.Count("[WARN] Unable to retrieve ostrel work: "), 1u);
}

TEST_F(ManagerFixture, BadItemsAreSkippedAndTheRestRun) {
  using common::utils::Value;
  // Raises the error count to 1 first, so that the 0 checked later proves a reset.
  svc.QueueFetchReply(Reply{200, ""});
  FetchOnce();
  ASSERT_EQ(m->FetchErrors(), 1);

  // Seven bad items come first: four that are not objects, a text step, a numeric id and a missing
  // step. The two good ones stand last, so they run only if skipping does not end the batch.
  svc.QueueWorkItems({Value(1), Value("x"), Value(nullptr), Value::array(), Value{{"step", "2"}, {"id", "s"}},
                      Value{{"step", 1}, {"id", 5}}, Value{{"id", "nostep"}}, Item(2.6, "t"), Item(2, "u")});
  FetchOnce();
  ASSERT_TRUE(gate.WaitStarted(2));
  EXPECT_EQ(m->WorkersCount(), 2);
  EXPECT_EQ(m->FetchErrors(), 0);  // the batch itself was readable
  EXPECT_EQ(cap.Count("[WARN] Skipping work item"), 7u);
  EXPECT_EQ(cap.Count("it is a number, not an object"), 1u);
  EXPECT_EQ(cap.Count("step is a text, not a number"), 1u);
  EXPECT_EQ(cap.Count("id is a number, not a text"), 1u);
  EXPECT_EQ(cap.Count("step is missing"), 1u);
  // Step 2.6 runs as step 3, so fractions are rounded; cutting them off would give 2.
  EXPECT_EQ(cap.Count("[NOTICE] Executing step 3 for test 't'"), 1u);
  EXPECT_EQ(cap.Count("[NOTICE] Executing step 2 for test 'u'"), 1u);
}

TEST_F(ManagerFixture, TooDeepOrOddlyEncodedItemsDoNotStopTheRest) {
  using testsupport::DeepWorkItemText;
  using testsupport::WorkItemText;
  const std::string url = "http://127.0.0.1:9/";
  // The byte 0xFF cannot occur in valid UTF-8.
  std::string invalid = WorkItemText("bad\xFF-utf8", 2, url);
  // The doubled backslash puts a JSON escape into the reply, one half of a surrogate pair without
  // its partner.
  std::string surrogate = WorkItemText("lone\\ud800", 3, url);
  // The items are joined as raw text because the broken encodings must reach the parser unchanged.
  // Of the two nested items, 300 levels exceed the limit of 256 and 20 do not.
  svc.QueueFetchReply(Reply{200, testsupport::FetchReplyText({DeepWorkItemText("deep", 1, url, 300), invalid,
                                                              surrogate, DeepWorkItemText("fine", 4, url, 20)})});
  FetchOnce();
  ASSERT_TRUE(gate.WaitStarted(3));
  EXPECT_EQ(m->FetchErrors(), 0);
  EXPECT_EQ(cap.Count("[WARN] Skipping work item 1 of the batch: it is nested deeper than 256 levels"), 1u);
  // The bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character: bad text is
  // repaired and the item still runs.
  EXPECT_EQ(cap.Count("[NOTICE] Executing step 2 for test 'bad\xEF\xBF\xBD-utf8'"), 1u);
  EXPECT_EQ(cap.Count("[NOTICE] Executing step 3 for test 'lone\xEF\xBF\xBD'"), 1u);
  EXPECT_EQ(cap.Count("[NOTICE] Executing step 4 for test 'fine'"), 1u);
  EXPECT_EQ(m->WorkersCount(), 3);
}

TEST_F(ManagerFixture, ManyItemsRunBoundedAndTheRestWait) {
  // Far more items than asked for: at most 100 steps (four times the ten threads, at least 100) run at
  // once, the others wait for a thread, and every one of them runs in the end.
  svc.QueueFetchReply(Reply{200, testsupport::ManyItemsReplyText(3000, "http://127.0.0.1:9/")});
  FetchOnce();
  ASSERT_TRUE(gate.WaitStarted(100));
  EXPECT_EQ(gate.Started(), 100);
  // Waiting items are registered as workers at once, so the count is 3000 while 100 run. The
  // warning below names the difference, 2900.
  EXPECT_EQ(m->WorkersCount(), 3000);
  EXPECT_EQ(cap.Count("[WARN] 2900 steps of this batch wait for a free worker thread: at most 100 steps run at once"),
            1u);
  gate.Release();
  // Released workers free their threads, which then take up the waiting steps until all 3000 have
  // started.
  EXPECT_TRUE(gate.WaitStarted(3000, 20s));
  EXPECT_TRUE(Eventually([&] { return m->WorkersCount() == 0; }, 20s));
}

TEST_F(ManagerFixture, StalledFetchIsAFailedFetchAndTheStopEnds) {
  // The service's stall limit, shortened: a reply that stops part-way ends as a network failure.
  auto client = common::api::API_INSECURE_HTTP_CLIENT();
  // The client is shared, so the shortened limit would carry over into later tests if it were not
  // put back.
  client->stallLimit = 300ms;
  // Restores the limit on an early return from a failed assertion too. The futures below are
  // declared later and so are destroyed first, which means the limit stays short until both
  // threads have ended.
  struct Restore {
    std::shared_ptr<common::ssl::Client> c;
    ~Restore() { c->stallLimit = common::ssl::kServiceStallLimit; }
  } restore{client};
  Reply stalled{200, testsupport::FetchReplyText({testsupport::WorkItemText("s", 1, "http://127.0.0.1:9/")})};
  stalled.stallAfter = 20;
  svc.QueueFetchReply(stalled);
  // The fetch is added before its thread starts; otherwise the stop could find the group empty and
  // not wait for it.
  ostrel::ManagerTestPeer::FetchGroup(*m).Add(1);
  auto fetch = std::async(std::launch::async, [&] { ostrel::ManagerTestPeer::FetchWork(*m, "pull"); });
  // The stop begins after the reply has stalled, so it meets a fetch that is really in progress.
  ASSERT_TRUE(Eventually([&] { return svc.Stalled() == 1; }));
  // The stop waits for the fetch, which the stall limit ends.
  auto stop = std::async(std::launch::async, [&] { ostrel::ManagerTestPeer::StopWorkers(*m); });
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(fetch.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(m->FetchErrors(), 1);
  // The item in the cut-off reply must not start a worker.
  EXPECT_EQ(m->WorkersCount(), 0);
  EXPECT_EQ(cap.Matching("[DEBUG] Refused a reply of", "i/o timeout").size(), 1u) << cap.All();
  EXPECT_EQ(m->StatusText(), "stopped");
}
