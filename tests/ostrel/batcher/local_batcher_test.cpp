#include "ostrel/batcher/local_batcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <zlib.h>

#include "common/queue/memory_request_queue.h"
#include "ostrel/upload/upload_request.h"
#include "support/eventually.h"
#include "support/gzip.h"
#include "support/upload_server.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using common::utils::Value;
using testsupport::Eventually;

// Records what the batcher hands over; Shutdown can be held to observe the finished report.
class FakeQueue : public common::queue::RequestQueue {
 public:
  common::utils::Result<std::optional<common::queue::Pair>> Dequeue() override { return {}; }
  common::utils::Error Enqueue(common::ssl::Request req, int tries) override {
    std::lock_guard lock(mu);
    events.push_back("enqueue");
    requests.push_back({std::move(req), tries});
    return {};
  }
  bool Finished() override {
    std::lock_guard lock(mu);
    return shutdownCalled;
  }
  int MaxTries() override { return 3; }
  common::utils::Error Shutdown() override {
    std::unique_lock lock(mu);
    events.push_back("shutdown");
    shutdownCalled = true;
    released.wait_for(lock, 20s, [&] { return !holdShutdown; });
    return {};
  }
  void HoldShutdown(bool hold) {
    {
      std::lock_guard lock(mu);
      holdShutdown = hold;
    }
    released.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  // Adds an event of another party to the same record, so the order between them shows.
  void Note(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  common::queue::Pair Request(size_t n) {
    std::lock_guard lock(mu);
    return requests.at(n);
  }
  // The items of the n-th upload, read back from its gzip body.
  Value Items(size_t n) {
    auto json = testsupport::Gunzip(*Request(n).Req.body);
    if (!json) return nullptr;
    return common::utils::ParseJson(*json).value;
  }

 private:
  std::mutex mu;
  std::condition_variable released;
  std::vector<std::string> events;
  std::vector<common::queue::Pair> requests;
  bool shutdownCalled = false;
  bool holdShutdown = false;
};

// A clock the test moves by hand; reads counts the loop's time checks (one per event with items pending).
struct FakeClock {
  std::atomic<int64_t> now{1000};
  std::atomic<int> reads{0};
  ostrel::BatcherClock clock() {
    return {[this] {
              ++reads;
              return now.load();
            },
            5ms};
  }
  // Waits until the loop has checked the time n more times at the current second.
  bool checks(int n) {
    const int target = reads.load() + n;
    return Eventually([&] { return reads.load() >= target; });
  }
};

Value item(int n) { return Value{{"id", std::to_string(n)}, {"step", static_cast<double>(n)}}; }

struct BatcherFixture : ::testing::Test {
  testsupport::LogCapture logs;
  FakeClock fake;
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  std::shared_ptr<ostrel::LocalBatcher> make(std::string host = "https://api.example.invalid") {
    return ostrel::newLocalBatcher(10, 2, queue, "tok", "", std::move(host), "team-7", fake.clock());
  }
};

TEST_F(BatcherFixture, CountAndTimeRules) {
  auto batcher = make();
  // Ten items within the same second go as one batch at the tenth; the eleventh starts a new one.
  for (int n = 0; n < 10; ++n) batcher->Batch(item(n));
  ASSERT_TRUE(Eventually([&] { return queue->Count() == 1; }));
  EXPECT_EQ(queue->Items(0).size(), 10u);
  EXPECT_EQ(queue->Items(0)[9]["id"], "9");  // in arrival order
  for (int n = 10; n < 13; ++n) batcher->Batch(item(n));
  // Exactly 2 whole seconds after the send is not "more than the timeout".
  fake.now = 1002;
  ASSERT_TRUE(fake.checks(3));
  EXPECT_EQ(queue->Count(), 1u);
  fake.now = 1003;
  ASSERT_TRUE(Eventually([&] { return queue->Count() == 2; }));
  EXPECT_EQ(queue->Items(1).size(), 3u);
  // After a quiet spell a single item leaves at once, in a batch of its own.
  fake.now = 1010;
  batcher->Batch(item(99));
  ASSERT_TRUE(Eventually([&] { return queue->Count() == 3; }));
  EXPECT_EQ(queue->Items(2).size(), 1u);
  EXPECT_EQ(logs.Count("[INFO]", "Sending batch of 1 items to API"), 1u);
}

// Records what the batcher keeps, as "keep <items>" and "clear", in the queue's record of events.
class RecordingKeeper : public ostrel::PendingKeeper {
 public:
  explicit RecordingKeeper(std::shared_ptr<FakeQueue> queue) : queue(std::move(queue)) {}
  common::utils::Error Keep(std::string_view body) override {
    auto json = testsupport::Gunzip(std::string(body));
    const Value items = json ? common::utils::ParseJson(*json).value : Value();
    queue->Note("keep " + std::to_string(items.is_array() ? items.size() : 0));
    return {};
  }
  void Clear() override { queue->Note("clear"); }

 private:
  std::shared_ptr<FakeQueue> queue;
};

// Items not cut into a batch yet are kept well before the loop's tick would collect them, and the
// keeper's copy of a batch's items goes only once the request queue has the batch: a kill at any moment
// finds every item in one of the two, and the batches are cut as without a keeper.
TEST_F(BatcherFixture, PendingItemsAreKeptAndLeaveTheKeeperOnlyAfterTheirBatchIsQueued) {
  ostrel::BatcherClock slowTick = fake.clock();
  slowTick.tick = 2s;
  slowTick.keepEvery = 20ms;
  auto batcher = ostrel::newLocalBatcher(10, 2, queue, "tok", "", "https://api.example.invalid", "team-7", slowTick,
                                         std::make_shared<RecordingKeeper>(queue));
  for (int n = 0; n < 3; ++n) batcher->Batch(item(n));
  auto last = [&] { return queue->Events().empty() ? std::string() : queue->Events().back(); };
  ASSERT_TRUE(Eventually([&] { return last() == "keep 3"; }, 1s)) << ::testing::PrintToString(queue->Events());
  EXPECT_EQ(queue->Count(), 0u);
  for (int n = 3; n < 12; ++n) batcher->Batch(item(n));
  ASSERT_TRUE(Eventually([&] { return last() == "keep 2"; }, 1s)) << ::testing::PrintToString(queue->Events());
  ASSERT_EQ(queue->Count(), 1u);
  EXPECT_EQ(queue->Items(0).size(), 10u);  // the count rule, as without a keeper
  const auto events = queue->Events();
  const auto cut = std::find(events.begin(), events.end(), "enqueue");
  ASSERT_NE(cut, events.end());
  // Up to the hand-over the keeper holds a part of the batch at most; right after it, only what follows.
  for (auto it = events.begin(); it != cut; ++it) EXPECT_LT(std::stoi(it->substr(5)), 10) << *it;
  ASSERT_NE(std::next(cut), events.end());
  EXPECT_TRUE(*std::next(cut) == "keep 2" || *std::next(cut) == "keep 1" || *std::next(cut) == "clear")
      << ::testing::PrintToString(events);
  // The time rule cuts the rest; the keeper is cleared after that hand-over too.
  fake.now = 1003;
  ASSERT_TRUE(Eventually([&] { return queue->Count() == 2 && last() == "clear"; }, 5s))
      << ::testing::PrintToString(queue->Events());
  EXPECT_EQ(queue->Items(1).size(), 2u);
  batcher->Stop();
  EXPECT_TRUE(batcher->WaitFinished(10s));
}

TEST_F(BatcherFixture, ShutdownSendsPendingItemsBeforeFinishedReport) {
  auto batcher = make();
  for (int n = 0; n < 3; ++n) batcher->Batch(item(n));
  queue->HoldShutdown(true);
  batcher->Stop();
  ASSERT_TRUE(fake.checks(2));  // draining: the pending batch still waits for the send rule
  EXPECT_EQ(queue->Count(), 0u);
  EXPECT_FALSE(batcher->Finished());
  fake.now = 1003;
  ASSERT_TRUE(Eventually([&] { return queue->Events().size() == 2; }));
  EXPECT_EQ(queue->Events(), (std::vector<std::string>{"enqueue", "shutdown"}));
  EXPECT_EQ(queue->Items(0).size(), 3u);
  // The report waits for the queue's shutdown, i.e. for the uploads themselves.
  EXPECT_FALSE(batcher->WaitFinished(50ms));
  queue->HoldShutdown(false);
  EXPECT_TRUE(batcher->WaitFinished(10s));
  EXPECT_EQ(logs.Count("[DEBUG]", "LocalBatcher got exit signal"), 1u);
  EXPECT_EQ(logs.Count("[INFO]", "LocalBatcher shutting down"), 1u);
}

TEST_F(BatcherFixture, ShutdownWithNothingPendingEndsAtNextTick) {
  auto batcher = make();
  batcher->Stop();
  ASSERT_TRUE(batcher->WaitFinished(10s));
  EXPECT_EQ(queue->Events(), std::vector<std::string>{"shutdown"});
  // A worker that comes too late is not left waiting for ever.
  auto late = std::async(std::launch::async, [&] { batcher->Batch(item(1)); });
  EXPECT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(logs.Count("[ERROR]", "result item dropped"), 1u);
}

// An item that cannot be encoded is dropped alone, at once; the results around it still go.
TEST_F(BatcherFixture, UnencodableItemIsDroppedAlone) {
  auto batcher = make();
  batcher->Batch(item(0));
  batcher->Batch(Value{{"id", "nan"}, {"step", std::nan("")}});
  EXPECT_EQ(logs.Count("[ERROR]", "Batcher unable to encode JSON"), 1u);
  for (int n = 1; n < 10; ++n) batcher->Batch(item(n));
  ASSERT_TRUE(Eventually([&] { return queue->Count() == 1; }));
  ASSERT_EQ(queue->Items(0).size(), 10u);
  for (int n = 0; n < 10; ++n) EXPECT_EQ(queue->Items(0)[static_cast<size_t>(n)]["id"], std::to_string(n));
  EXPECT_EQ(logs.Count("[ERROR]"), 1u);
}

TEST_F(BatcherFixture, UnparsableHostLosesBatch) {
  for (const char* host : {"api.example.invalid", "https://api.example.invalid/%zz", "https://"}) {
    SCOPED_TRACE(host);
    testsupport::LogCapture caught;
    auto batcher = make(host);
    for (int n = 0; n < 10; ++n) batcher->Batch(item(n));
    ASSERT_TRUE(Eventually([&] { return caught.Count("[ERROR]", "Worker unable to create request") == 1; }));
    EXPECT_EQ(queue->Count(), 0u);
  }
}

TEST_F(BatcherFixture, UploadRequest) {
  auto batcher = make();
  std::vector<Value> items;
  for (int n = 0; n < 10; ++n) {
    items.push_back(Value{{"note", "<a & b>"}, {"id", std::to_string(n)}, {"step", 0.5 * n}, {"request", nullptr}});
    batcher->Batch(items.back());
  }
  ASSERT_TRUE(Eventually([&] { return queue->Count() == 1; }));
  const auto [req, tries] = queue->Request(0);
  EXPECT_EQ(tries, 0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.url, "https://api.example.invalid/sdk/ostrel/team-7");
  // The version comes from the build (project version), e.g. "1.22".
  const std::string version = common::ssl::HeaderGet(req.headers, "User-Agent").substr(15);
  EXPECT_FALSE(version.empty());
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(version[0]))) << version;
  const std::map<std::string, std::string> want = {{"Authorization", "bearer tok"},
                                                   {"Content-Type", "application/json"},
                                                   {"User-Agent", "ostreld-agent v" + version},
                                                   {"Content-Encoding", "gzip"}};
  ASSERT_EQ(req.headers.size(), want.size());
  for (const auto& [name, value] : want) EXPECT_EQ(common::ssl::HeaderValues(req.headers, name), std::vector{value}) << name;
  ASSERT_NE(req.body, nullptr);
  ASSERT_GT(req.body->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*req.body)[0]), 0x1f);  // gzip member (RFC 1952)
  EXPECT_EQ(static_cast<unsigned char>((*req.body)[1]), 0x8b);
  auto json = testsupport::Gunzip(*req.body);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, common::utils::EncodeJson(Value(items)).value);
  EXPECT_NE(json->find("\\u003ca \\u0026 b\\u003e"), std::string::npos);
}

// A queue that keeps the loop inside its first hand-over until the test opens it.
class HeldQueue : public FakeQueue {
 public:
  common::utils::Error Enqueue(common::ssl::Request req, int tries) override {
    {
      std::unique_lock lock(gateMu);
      entered = true;
      gate.notify_all();
      gate.wait_for(lock, 20s, [&] { return open; });
    }
    return FakeQueue::Enqueue(std::move(req), tries);
  }
  bool WaitEntered() {
    std::unique_lock lock(gateMu);
    return gate.wait_for(lock, 10s, [&] { return entered; });
  }
  void Open() {
    {
      std::lock_guard lock(gateMu);
      open = true;
    }
    gate.notify_all();
  }

 private:
  std::mutex gateMu;
  std::condition_variable gate;
  bool entered = false, open = false;
};

// A compressor used over and over writes what a new one writes, whatever came before: a small body after
// a large one, the empty body, a body larger than one output chunk.
TEST(Gzip, ReusedCompressorWritesTheBytesOfANewOneAndReadsBack) {
  auto fresh = [](const std::string& data) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  };
  std::string large;
  for (int i = 0; large.size() < 300000; ++i) large += R"({"step":)" + std::to_string(i * 7919 % 100003) + R"(,"ok":true},)";
  const std::string bodies[] = {R"([{"id":"a"}])", large, "", R"([{"id":"b","step":2}])", large, "[]"};
  for (const auto& body : bodies) {
    auto [gz, err] = ostrel::Gzip(body);
    ASSERT_FALSE(err);
    EXPECT_EQ(gz, fresh(body)) << body.size();
    EXPECT_EQ(testsupport::Gunzip(gz), body);
  }
}

TEST(LocalBatcherHandOver, BatchNeverWaitsForTheLoop) {
  testsupport::LogCapture logs;
  auto queue = std::make_shared<HeldQueue>();
  FakeClock fake;
  auto batcher = ostrel::newLocalBatcher(10, 2, queue, "tok", "", "https://api.example.invalid", "team-7", fake.clock());
  for (int n = 0; n < 10; ++n) batcher->Batch(item(n));
  ASSERT_TRUE(queue->WaitEntered());
  // The loop is stuck handing over the first batch; workers finishing now still hand in at once.
  auto more = std::async(std::launch::async, [&] {
    for (int n = 10; n < 25; ++n) batcher->Batch(item(n));
  });
  const bool returned = more.wait_for(10s) == std::future_status::ready;
  queue->Open();
  ASSERT_TRUE(returned) << "Batch waited for the batcher loop";
  // Items queued meanwhile keep the batch boundaries: ten at the tenth, the rest by the time rule.
  ASSERT_TRUE(Eventually([&] { return queue->Count() == 2; }));
  fake.now = 1003;
  ASSERT_TRUE(Eventually([&] { return queue->Count() == 3; }));
  int next = 0;
  for (size_t b = 0; b < 3; ++b) {
    const Value items = queue->Items(b);
    EXPECT_EQ(items.size(), b < 2 ? 10u : 5u);
    for (const auto& it : items) EXPECT_EQ(it["id"], std::to_string(next++));
  }
  batcher->Stop();
  EXPECT_TRUE(batcher->WaitFinished(10s));
  EXPECT_EQ(logs.Count("[ERROR]"), 0u);
}

// A stuck loop (a full upload queue and no spool) holds its waiting items to a bound: a worker beyond it
// waits with its item until the loop goes on, and nothing is lost.
TEST(LocalBatcherHandOver, BeyondTheBoundAWorkerWaitsUntilTheLoopGoesOn) {
  auto queue = std::make_shared<HeldQueue>();
  FakeClock fake;
  auto batcher = ostrel::newLocalBatcher(10, 2, queue, "tok", "", "https://api.example.invalid", "team-7", fake.clock());
  for (int n = 0; n < 10; ++n) batcher->Batch(item(n));
  ASSERT_TRUE(queue->WaitEntered());
  const int bound = static_cast<int>(batcher->MaxWaiting());
  for (int n = 10; n < 10 + bound; ++n) batcher->Batch(item(n));  // up to the bound: at once
  auto beyond = std::async(std::launch::async, [&] { batcher->Batch(item(10 + bound)); });
  EXPECT_EQ(beyond.wait_for(300ms), std::future_status::timeout) << "Batch did not wait at the bound";
  queue->Open();
  EXPECT_EQ(beyond.wait_for(10s), std::future_status::ready);
  fake.now = 1003;  // the last, short batch leaves by the time rule
  batcher->Stop();
  ASSERT_TRUE(batcher->WaitFinished(20s));
  size_t delivered = 0;
  for (size_t b = 0; b < queue->Count(); ++b) delivered += queue->Items(b).size();
  EXPECT_EQ(delivered, static_cast<size_t>(11 + bound));
}

// Real queue, real loopback service: everything handed to Batch arrives exactly once.
TEST(LocalBatcherDelivery, ConcurrentWorkersAllDelivered) {
  testsupport::LogCapture logs;
  testsupport::UploadServer server;
  auto queue = common::queue::NewMemoryRequestQueue(false);
  FakeClock fake;
  auto batcher = ostrel::newLocalBatcher(10, 2, queue, "tok", "", server.Url(), "team-7", fake.clock());
  constexpr int kThreads = 20, kPerThread = 100;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) batcher->Batch(item(t * kPerThread + n));
    });
  }
  for (auto& w : workers) w.join();
  fake.now = 1010;  // lets a last partial batch (if any) meet the time rule
  batcher->Stop();
  ASSERT_TRUE(batcher->WaitFinished(60s));

  std::map<std::string, int> seen;
  for (const auto& u : server.Uploads()) {
    EXPECT_EQ(u.status, 200);
    EXPECT_EQ(u.method, "PUT");
    EXPECT_EQ(u.path, "/sdk/ostrel/team-7");
    auto header = [&](const char* name) {
      auto it = u.headers.find(name);
      return it == u.headers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(header("Content-Encoding"), "gzip");
    EXPECT_EQ(header("Authorization"), "bearer tok");
    EXPECT_LT(std::stoul(header("Content-Length")), u.body.size());  // compressed on the wire
    auto [array, err] = common::utils::ParseJson(u.body);
    ASSERT_FALSE(err) << err.text;
    ASSERT_TRUE(array.is_array());
    EXPECT_GE(array.size(), 1u);
    EXPECT_LE(array.size(), 10u);
    for (const auto& it : array) ++seen[it["id"].get<std::string>()];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(logs.Count("[ERROR]"), 0u);
}

TEST(LocalBatcherDelivery, FinishedOnlyAfterUploadIsAnswered) {
  testsupport::LogCapture logs;
  testsupport::UploadServer server;
  server.Script({503});
  common::queue::QueueHooks hooks;
  hooks.pause = [](std::chrono::milliseconds) {};
  auto queue = common::queue::NewMemoryRequestQueue(false, hooks);
  FakeClock fake;
  auto batcher = ostrel::newLocalBatcher(10, 2, queue, "tok", "", server.Url(), "team-7", fake.clock());
  for (int n = 0; n < 3; ++n) batcher->Batch(item(n));
  server.CloseGate();
  batcher->Stop();
  fake.now = 1003;
  ASSERT_TRUE(server.WaitArrived(1, 10s));
  EXPECT_FALSE(batcher->WaitFinished(100ms)) << "an upload is being sent";
  server.OpenGate();
  ASSERT_TRUE(batcher->WaitFinished(30s));
  auto uploads = server.Uploads();  // read at once: nothing may still be on its way
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].status, 503);
  EXPECT_EQ(uploads[1].status, 200);
  EXPECT_EQ(uploads[1].body, uploads[0].body);
  EXPECT_EQ(common::utils::ParseJson(uploads[1].body).value.size(), 3u);
}

}  // namespace
