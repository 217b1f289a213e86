#include "ostrel/spool/spooled_request_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "ostrel/upload/upload_request.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::queue::QueueHooks;
using common::ssl::Request;
using common::ssl::Response;
using common::utils::Result;
using ostrel::ReplayPacing;
using ostrel::ResultSpool;
using ostrel::SpooledRequestQueue;
using testsupport::Eventually;
using testsupport::LogCapture;
using testsupport::TempDir;

constexpr const char* kHost = "http://127.0.0.1:9";

// The service as the senders see it: a status per upload, chosen by a function that can change mid-test.
struct ScriptedService {
  std::mutex mu;
  std::function<int(int n)> status = [](int) { return 200; };  // n: the upload's number, from 0; 0 = refused
  std::vector<std::string> bodies;                              // every upload body, in order

  QueueHooks hooks() {
    QueueHooks h;
    h.send = [this](const Request& req) -> Result<Response> {
      std::lock_guard lock(mu);
      const int code = status(static_cast<int>(bodies.size()));
      bodies.push_back(*req.body);
      if (code == 0) return {{}, common::utils::MakeError(common::utils::ErrorKind::Network, "connection refused")};
      Response r;
      r.statusCode = code;
      r.body = R"({"n":)" + std::to_string(bodies.size()) + "}";
      return {r, {}};
    };
    h.pause = [](std::chrono::milliseconds) {};  // retry delays are not waited out
    return h;
  }
  void Set(std::function<int(int)> f) {
    std::lock_guard lock(mu);
    status = std::move(f);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return bodies.size();
  }
  size_t CountOf(const std::string& body) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(bodies.begin(), bodies.end(), body));
  }
};

Request upload(const std::string& team, const std::string& body) {
  return ostrel::NewUploadRequest(kHost, team, "tok", std::make_shared<const std::string>(body)).value;
}

std::string batchBody(int n) { return ostrel::Gzip(R"([{"id":"r","step":)" + std::to_string(n) + "}]").value; }

// Batch files in `dir`.
size_t filesIn(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() && e.path().extension() == ".gz";
  return n;
}

const ReplayPacing kFast{10ms, 40ms, 1ms, 60s};

struct Rig {
  explicit Rig(ScriptedService& svc, std::string dirName = "spool") : dir(tmp.File(dirName)) { Start(svc); }
  void Start(ScriptedService& svc) {
    spool = ResultSpool::Open(dir, "team").value;
    queue = std::make_shared<SpooledRequestQueue>(common::queue::NewMemoryRequestQueue(false, svc.hooks()), spool,
                                                  kHost, "tok", kFast);
  }
  TempDir tmp;
  std::string dir;
  std::shared_ptr<ResultSpool> spool;
  std::shared_ptr<SpooledRequestQueue> queue;
};

TEST(SpooledRequestQueue, ADeliveredBatchLeavesNothingBehind) {
  ScriptedService svc;
  Rig rig(svc);
  ASSERT_FALSE(rig.queue->Enqueue(upload("team", batchBody(1)), 0));
  ASSERT_TRUE(Eventually([&] { return svc.Count() == 1; }, 5s));
  ASSERT_FALSE(rig.queue->Shutdown());  // the writer is done with it, whether it came before or after the answer
  EXPECT_EQ(rig.spool->Count(), 0u);
  EXPECT_EQ(filesIn(rig.dir), 0u);
}

// The first send does not wait for the disk: a batch whose send hangs goes to a file of its own
// meanwhile, and is removed once it is delivered.
TEST(SpooledRequestQueue, ABatchIsOnDiskWhileItsFirstSendHangs) {
  ScriptedService svc;
  std::atomic<bool> release{false};
  std::atomic<int> sending{0};
  auto hooks = svc.hooks();
  auto send = hooks.send;
  hooks.send = [&](const Request& r) {
    ++sending;
    for (int i = 0; i < 10000 && !release; ++i) std::this_thread::sleep_for(1ms);
    return send(r);
  };
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  auto spool = ResultSpool::Open(dir, "team").value;
  auto queue = std::make_shared<SpooledRequestQueue>(common::queue::NewMemoryRequestQueue(false, hooks), spool, kHost,
                                                     "tok", kFast);
  ASSERT_FALSE(queue->Enqueue(upload("team", batchBody(1)), 0));
  ASSERT_TRUE(Eventually([&] { return sending == 1 && filesIn(dir) == 1; }, 5s));
  release = true;
  ASSERT_TRUE(Eventually([&] { return svc.Count() == 1 && spool->Count() == 0 && filesIn(dir) == 0; }, 5s));
  EXPECT_EQ(svc.CountOf(batchBody(1)), 1u);
  (void)queue->Shutdown();
}

// A batch is in the spool's log before its first send leaves (a kill during the send then loses nothing),
// and marked there once delivered, so the next start does not send it again.
TEST(SpooledRequestQueue, ABatchIsLoggedBeforeItsFirstSendLeavesAndSettledOnceDelivered) {
  ScriptedService svc;
  std::atomic<bool> loggedAtSend{false};
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  auto hooks = svc.hooks();
  hooks.send = [&, send = hooks.send](const Request& r) {
    loggedAtSend = testsupport::ReadFile(dir + "/" + ostrel::FirstSendLog::kName).find(*r.body) != std::string::npos;
    return send(r);
  };
  auto spool = ResultSpool::Open(dir, "team").value;
  auto queue = std::make_shared<SpooledRequestQueue>(common::queue::NewMemoryRequestQueue(false, hooks), spool, kHost,
                                                     "tok", kFast);
  ASSERT_FALSE(queue->Enqueue(upload("team", batchBody(1)), 0));
  ASSERT_TRUE(Eventually([&] { return svc.Count() == 1; }, 5s));
  EXPECT_TRUE(loggedAtSend);
  ASSERT_FALSE(queue->Shutdown());
  queue.reset();
  spool.reset();
  EXPECT_EQ(ResultSpool::Open(dir, "team").value->Count(), 0u);
}

TEST(SpooledRequestQueue, WhatTheQueueGaveUpOnIsReplayedOnceTheServiceAnswers) {
  ScriptedService svc;
  svc.Set([](int) { return 503; });
  Rig rig(svc);
  LogCapture logs("INFO");
  ASSERT_FALSE(rig.queue->Enqueue(upload("team", batchBody(1)), 0));
  ASSERT_FALSE(rig.queue->Enqueue(upload("team", batchBody(2)), 0));
  // Four tries each in the queue, then the replay loop backs off while the service keeps failing.
  ASSERT_TRUE(Eventually([&] { return svc.Count() >= 12; }, 10s));
  EXPECT_EQ(rig.spool->Count(), 2u);
  EXPECT_EQ(logs.Count("[WARN]", "sending spooled batches failed"), 1u) << logs.All();
  EXPECT_EQ(logs.Count("[INFO]", "stays in the result spool"), 2u) << logs.All();
  svc.Set([](int) { return 200; });
  ASSERT_TRUE(Eventually([&] { return rig.spool->Count() == 0; }, 10s));
  EXPECT_EQ(svc.CountOf(batchBody(1)) >= 5 && svc.CountOf(batchBody(2)) >= 5, true);
  EXPECT_EQ(filesIn(rig.dir), 0u);
  (void)rig.queue->Shutdown();
}

// A spooled batch the service keeps failing waits out a delay of its own: the batches after it go, and
// live uploads that get through do not send it again each time.
TEST(SpooledRequestQueue, AFailingSpooledBatchWaitsItsOwnDelayWhileTheBatchesAfterItGo) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  {
    auto earlier = ResultSpool::Open(dir, "team").value;  // an earlier run left three batches
    for (int n = 1; n <= 3; ++n) ASSERT_FALSE(earlier->Add("team", batchBody(n)).err);
  }
  std::mutex mu;
  std::vector<std::string> sent;
  auto triesOf = [&](const std::string& body) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(sent.begin(), sent.end(), body));
  };
  QueueHooks hooks;
  hooks.send = [&](const Request& req) -> Result<Response> {
    std::lock_guard lock(mu);
    sent.push_back(*req.body);
    Response r;
    r.statusCode = *req.body == batchBody(1) ? 503 : 200;
    return {r, {}};
  };
  hooks.pause = [](std::chrono::milliseconds) {};
  auto spool = ResultSpool::Open(dir, "team").value;
  auto queue = std::make_shared<SpooledRequestQueue>(common::queue::NewMemoryRequestQueue(false, hooks), spool, kHost,
                                                     "tok", ReplayPacing{100ms, 800ms, 1ms, 60s});
  ASSERT_TRUE(Eventually([&] { return spool->Count() == 1; }, 5s));  // the two newer ones went
  EXPECT_EQ(triesOf(batchBody(2)), 1u);
  EXPECT_EQ(triesOf(batchBody(3)), 1u);
  const size_t before = triesOf(batchBody(1));
  for (int n = 10; n < 30; ++n) {
    ASSERT_FALSE(queue->Enqueue(upload("team", batchBody(n)), 0));
    ASSERT_TRUE(Eventually([&] { return triesOf(batchBody(n)) == 1; }, 5s));
  }
  EXPECT_LE(triesOf(batchBody(1)), before + 4) << "the failing batch went again after live uploads";
  (void)queue->Shutdown();
}

TEST(SpooledRequestQueue, AFinalRefusalIsRejectedOnceAndComeBackLaterIsRetried) {
  ScriptedService svc;
  svc.Set([](int n) { return n == 0 ? 400 : n == 1 ? 429 : 200; });
  Rig rig(svc);
  LogCapture logs("INFO");
  ASSERT_FALSE(rig.queue->Enqueue(upload("team", batchBody(1)), 0));
  ASSERT_TRUE(Eventually([&] { return filesIn(rig.dir + "/rejected") == 1; }, 5s));
  ASSERT_FALSE(rig.queue->Enqueue(upload("team", batchBody(2)), 0));  // 429, then delivered by the replay
  ASSERT_TRUE(Eventually([&] { return svc.Count() == 3 && rig.spool->Count() == 0; }, 5s));
  (void)rig.queue->Shutdown();  // nothing is sent after this: the counts below are final
  EXPECT_EQ(svc.CountOf(batchBody(1)), 1u);
  // The refusal is told once at ERROR, by the queue with the reply; the spool adds where the batch went.
  EXPECT_EQ(logs.Count("[ERROR] Received a 400 response code: "), 1u) << logs.All();
  EXPECT_EQ(logs.Count("[NOTICE] Result batch ", "was refused by the service with 400 and moved to"), 1u) << logs.All();
  EXPECT_EQ(logs.Count("[ERROR]"), 2u) << logs.All();  // and the queue's line of the 429
}

TEST(SpooledRequestQueue, ShutdownLeavesTheUnsentForTheNextStartWhichSendsThemOldestFirst) {
  ScriptedService svc;
  svc.Set([](int) { return 0; });  // connection refused
  Rig rig(svc);
  for (int n = 1; n <= 3; ++n) ASSERT_FALSE(rig.queue->Enqueue(upload("team", batchBody(n)), 0));
  ASSERT_FALSE(rig.queue->Shutdown());  // drains the queue's tries, then stops the replay
  EXPECT_EQ(filesIn(rig.dir), 3u);
  rig.queue.reset();
  rig.spool.reset();

  ScriptedService next;
  Rig again(next, "unused");
  again.dir = rig.dir;
  again.queue.reset();
  again.Start(next);
  ASSERT_TRUE(Eventually([&] { return next.Count() == 3 && again.spool->Count() == 0; }, 5s));
  EXPECT_EQ(next.bodies, (std::vector<std::string>{batchBody(1), batchBody(2), batchBody(3)}));
  (void)again.queue->Shutdown();
}

TEST(SpooledRequestQueue, AFullQueueLeavesTheBatchToTheReplayWithoutBlocking) {
  ScriptedService svc;
  std::atomic<bool> release{false};
  auto hooks = svc.hooks();
  auto send = hooks.send;
  hooks.send = [&](const Request& r) {
    // Every sender stuck on a slow service, for at most 20 s.
    for (int i = 0; i < 20000 && !release; ++i) std::this_thread::sleep_for(1ms);
    return send(r);
  };
  TempDir tmp;
  auto spool = ResultSpool::Open(tmp.File("spool"), "team").value;
  auto queue = std::make_shared<SpooledRequestQueue>(common::queue::NewMemoryRequestQueue(false, hooks), spool, kHost,
                                                     "tok", kFast);
  const int total = static_cast<int>(common::queue::MemoryRequestQueue::kCapacity) + 20;
  for (int n = 0; n < total; ++n) ASSERT_FALSE(queue->Enqueue(upload("team", batchBody(n)), 0));  // never blocks
  ASSERT_TRUE(Eventually([&] { return spool->ParkedCount() > 0; }, 10s));  // beyond the queue's room
  release = true;
  ASSERT_TRUE(Eventually([&] { return spool->Count() == 0 && svc.Count() >= static_cast<size_t>(total); }, 20s));
  for (int n = 0; n < total; ++n) EXPECT_GE(svc.CountOf(batchBody(n)), 1u) << n;
  (void)queue->Shutdown();
}

TEST(SpooledRequestQueue, OtherRequestsAndRetriesPassThroughUnspooled) {
  ScriptedService svc;
  Rig rig(svc);
  Request other = upload("team", batchBody(1));
  other.url = "http://elsewhere.invalid/sdk/ostrel/team";
  ASSERT_FALSE(rig.queue->Enqueue(other, 0));
  ASSERT_FALSE(rig.queue->Enqueue(upload("team", batchBody(2)), 2));
  ASSERT_TRUE(Eventually([&] { return svc.Count() == 2; }, 5s));
  EXPECT_EQ(rig.spool->Count(), 0u);
  EXPECT_EQ(filesIn(rig.dir), 0u);
  (void)rig.queue->Shutdown();
}

}  // namespace
