/*
 * Drives MemoryRequestQueue from Enqueue to Shutdown against a local UploadServer and checks what
 * arrived, how often, and what was logged. Enqueue hands a request to a pool of sender threads; a
 * failed try is paused and queued again until it succeeds or is given up, and Shutdown returns
 * after that. QueueHooks replaces the pause and the send step, so retries take no real time and
 * faults can be injected. Hooks run on sender threads, so what they capture has to outlive the
 * queue and, where several senders can reach it, needs a lock.
 */
#include "common/queue/memory_request_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "support/upload_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using common::queue::MemoryRequestQueue;
using common::queue::NewMemoryRequestQueue;
using common::queue::QueueHooks;
using common::ssl::Request;

Request put(const std::string& url, const std::string& body) {
  Request req;
  req.method = "PUT";
  req.url = url;
  // The body is a shared pointer to a const string, so copies of the request can refer to the same
  // bytes without any of them changing it.
  req.body = std::make_shared<const std::string>(body);
  common::ssl::HeaderSet(req.headers, "Content-Type", "application/json");
  return req;
}

// Retry delays are recorded instead of slept.
struct RecordedPauses {
  std::mutex mu;
  std::vector<int64_t> ms;
  // The hook keeps a pointer to this object, so declare the object before the queue that uses it;
  // locals are destroyed in reverse order.
  QueueHooks hooks() {
    QueueHooks h;
    h.pause = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      ms.push_back(d.count());
    };
    return h;
  }
};

TEST(MemoryRequestQueue, OutcomeTable) {
  struct Case {
    const char* name;
    std::vector<int> script;
    size_t tries;
    std::vector<int64_t> pauses;
    const char* errorLine;  // expected ERROR text, "" for none
  };
  // Pauses grow by 1500 ms per failed try: 1500, 3000, 4500. A fourth failure gives up without
  // another pause, so four 503 replies make 4 tries and 3 pauses. A 4xx reply is final after one
  // try.
  const Case cases[] = {
      {"200 is done", {200}, 1, {}, ""},
      {"204 is done", {204}, 1, {}, ""},
      {"404 is final", {404}, 1, {}, "Received a 404 response code: reply 404"},
      {"400 is final", {400}, 1, {}, "Received a 400 response code: reply 400"},
      {"three 503 then 200", {503, 503, 503}, 4, {1500, 3000, 4500}, ""},
      {"500 then 200", {500}, 2, {1500}, ""},
      {"four 503 are dropped", {503, 503, 503, 503}, 4, {1500, 3000, 4500},
       "Failed to retry after 3 attempts.  reply 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    testsupport::UploadServer server;
    // The statuses are answered in order, and a try beyond the end of the script gets 200. That is
    // why three 503 entries lead to a fourth, successful try.
    server.Script(c.script);
    RecordedPauses pauses;
    auto queue = NewMemoryRequestQueue(false, pauses.hooks());
    const std::string url = server.Url() + "/sdk/ostrel/team";
    ASSERT_FALSE(queue->Enqueue(put(url, "payload"), 0));
    ASSERT_FALSE(queue->Shutdown());  // returns once the request was delivered or given up
    EXPECT_TRUE(queue->Finished());

    auto uploads = server.Uploads();
    ASSERT_EQ(uploads.size(), c.tries);
    for (const auto& u : uploads) {
      EXPECT_EQ(u.method, "PUT");
      EXPECT_EQ(u.path, "/sdk/ostrel/team");
      EXPECT_EQ(u.body, "payload");  // every retry carries the whole body
      EXPECT_EQ(u.headers.find("Content-Type")->second, "application/json");
    }
    EXPECT_EQ(pauses.ms, c.pauses);
    // An empty errorLine stands for a delivered request: no error at all and exactly one success
    // line.
    if (c.errorLine[0] != '\0') {
      EXPECT_EQ(logs.Count("[ERROR]", c.errorLine), 1u);
    } else {
      EXPECT_EQ(logs.Count("[ERROR]"), 0u) << (logs.Count("[ERROR]") ? logs.Matching("[ERROR]")[0] : "");
      EXPECT_EQ(logs.Count("[DEBUG]", "Successfully processed PUT request to " + url), 1u);
    }
    // Each 5xx reply must leave one warning, numbered from 1. The text "reply 5" matches the start
    // of replies such as "reply 503" and "reply 500" alike.
    const int serverErrors = static_cast<int>(std::count_if(c.script.begin(), c.script.end(), [](int s) { return s >= 500; }));
    for (int n = 1; n <= serverErrors; ++n) {
      EXPECT_EQ(logs.Count("[WARN]", common::log::Format("error response from %s on try %d: reply 5", url, n)), 1u)
          << "try " << n;
    }
  }
}

TEST(MemoryRequestQueue, RetriesAfterConnectionRefused) {
  testsupport::UseSystemRoots();
  testsupport::LogCapture logs;
  // Nothing listens on this port until the pause hook starts a server there, so the first try is
  // refused and the second one arrives.
  const int port = testsupport::FreePort();
  std::unique_ptr<testsupport::UploadServer> server;
  std::vector<int64_t> pauses;
  QueueHooks hooks;
  hooks.pause = [&](std::chrono::milliseconds d) {  // only the one sender that failed runs this
    pauses.push_back(d.count());
    if (!server) server = std::make_unique<testsupport::UploadServer>(port);
  };
  auto queue = NewMemoryRequestQueue(false, hooks);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/sdk/ostrel/t";
  ASSERT_FALSE(queue->Enqueue(put(url, "late"), 0));
  ASSERT_FALSE(queue->Shutdown());
  // The server exists only if the hook ran, so a first try that did not fail stops the test here.
  ASSERT_TRUE(server);
  ASSERT_GT(server->Port(), 0);
  auto uploads = server->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "late");
  EXPECT_EQ(pauses, std::vector<int64_t>{1500});
  EXPECT_EQ(logs.Count("[DEBUG]", "Error attempting to make PUT request to " + url), 1u);
  EXPECT_EQ(logs.Count("Enqueuing request again. Tries = 1"), 1u);
}

// A failure without a reply is quoted with the method and URL that failed when the queue gives up.
TEST(MemoryRequestQueue, GivingUpQuotesTheFailureWithItsMethodAndURL) {
  testsupport::LogCapture logs;
  QueueHooks hooks;
  // Returning at once skips the 1500 + 3000 + 4500 ms, 9 seconds in all, that the retries would
  // otherwise wait.
  hooks.pause = [](std::chrono::milliseconds) {};
  auto queue = NewMemoryRequestQueue(false, hooks);
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/sdk/ostrel/t";
  ASSERT_FALSE(queue->Enqueue(put(url, "never"), 0));
  ASSERT_FALSE(queue->Shutdown());
  EXPECT_EQ(logs.Count("[ERROR]", "Failed to retry after 3 attempts.  Put \"" + url + "\": dial tcp "), 1u)
      << logs.All();
}

// Ten senders each holding a retry while the queue is full must not wait on each other: the retries go
// in above the capacity, a first try still waits for room, and everything is delivered exactly once.
TEST(MemoryRequestQueue, RetriesIntoFullQueueDoNotDeadlock) {
  testsupport::LogCapture logs;
  testsupport::UploadServer server;
  // One 503 for each sender: the first round of requests fails everywhere, so every sender ends up
  // in the pause hook with a retry in hand.
  server.Script(std::vector<int>(MemoryRequestQueue::kSenders, 503));
  std::mutex mu;
  std::condition_variable cv;
  int paused = 0;
  bool release = false;
  QueueHooks hooks;
  hooks.pause = [&](std::chrono::milliseconds) {
    std::unique_lock lock(mu);
    ++paused;
    cv.notify_all();
    // Parks the sender until release is set. The 20 second limit lets a broken run finish and fail
    // instead of hanging.
    cv.wait_for(lock, 20s, [&] { return release; });
  };
  auto queue = NewMemoryRequestQueue(false, hooks);
  const std::string url = server.Url() + "/up";
  for (int n = 0; n < MemoryRequestQueue::kSenders; ++n) ASSERT_FALSE(queue->Enqueue(put(url, "first-" + std::to_string(n)), 0));
  {
    std::unique_lock lock(mu);
    // Filling may start only when all senders are parked; an idle one would take requests out
    // again and the queue would not stay full.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return paused == MemoryRequestQueue::kSenders; }));
  }
  for (size_t n = 0; n < MemoryRequestQueue::kCapacity; ++n) ASSERT_FALSE(queue->Enqueue(put(url, "fill-" + std::to_string(n)), 0));
  ASSERT_EQ(queue->Size(), MemoryRequestQueue::kCapacity);

  // Enqueue blocks while the queue is full, so it gets a thread of its own.
  auto extra = std::async(std::launch::async, [&] { return queue->Enqueue(put(url, "extra"), 0); });
  EXPECT_EQ(extra.wait_for(100ms), std::future_status::timeout) << "a first try must wait for room";
  // Shutdown starts while the extra request is still waiting for room. That request must be
  // delivered too, and it is the + 1 in the counts below.
  auto shutdown = std::async(std::launch::async, [&] { return queue->Shutdown(); });
  EXPECT_FALSE(queue->Finished()) << "requests are still queued";
  {
    // Setting the flag under the lock keeps a sender from missing it between checking the flag and
    // going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(extra.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(shutdown.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(queue->Finished());

  std::map<std::string, int> delivered;
  for (const auto& u : server.Uploads()) {
    // The first round also shows up with status 503, so only replies of 200 count as deliveries.
    if (u.status == 200) ++delivered[u.body];
  }
  EXPECT_EQ(delivered.size(), MemoryRequestQueue::kSenders + MemoryRequestQueue::kCapacity + 1);
  for (const auto& [body, times] : delivered) EXPECT_EQ(times, 1) << body;
  // The first round is uploaded twice, once for 503 and once for 200; the filling requests and the
  // extra one are uploaded once. With ten senders that makes 20 + kCapacity + 1.
  EXPECT_EQ(server.Uploads().size(), 2 * MemoryRequestQueue::kSenders + MemoryRequestQueue::kCapacity + 1);
}

TEST(MemoryRequestQueue, SenderSurvivesFaults) {
  testsupport::LogCapture logs;
  testsupport::UploadServer server;
  QueueHooks hooks;
  hooks.send = [](const Request& req) {
    // The throw comes before anything is sent, so the server sees only the five good requests. One
    // log line per fault also shows that a request that threw is not tried again.
    if (req.body->starts_with("boom")) throw std::runtime_error("sender fault");
    return common::queue::QUEUE_SECURE_HTTP_CLIENT()->Do(req);
  };
  auto queue = NewMemoryRequestQueue(false, hooks);
  // More faults than senders: a pool that lost a sender per fault would deliver nothing afterwards.
  for (int n = 0; n < 2 * MemoryRequestQueue::kSenders; ++n) ASSERT_FALSE(queue->Enqueue(put(server.Url(), "boom"), 0));
  for (int n = 0; n < 5; ++n) ASSERT_FALSE(queue->Enqueue(put(server.Url(), "good-" + std::to_string(n)), 0));
  ASSERT_FALSE(queue->Shutdown());
  EXPECT_EQ(server.Uploads().size(), 5u);
  EXPECT_EQ(logs.Count("[ERROR]", "Queue Worker recovered from panic: sender fault"),
            static_cast<size_t>(2 * MemoryRequestQueue::kSenders));
}

TEST(MemoryRequestQueue, SharedClientsAreBuiltOnce) {
  testsupport::UseSystemRoots();
  std::vector<std::future<std::pair<common::ssl::Client*, common::ssl::Client*>>> calls;
  for (int n = 0; n < 8; ++n) {
    calls.push_back(std::async(std::launch::async, [] {
      return std::pair{common::queue::QUEUE_SECURE_HTTP_CLIENT().get(), common::queue::QUEUE_INSECURE_HTTP_CLIENT().get()};
    }));
  }
  // Sets fold equal pointers together, so a size of 1 after eight concurrent calls means every
  // thread got the same client.
  std::set<common::ssl::Client*> secure, insecure;
  for (auto& c : calls) {
    auto [s, i] = c.get();
    secure.insert(s);
    insecure.insert(i);
  }
  ASSERT_EQ(secure.size(), 1u);
  ASSERT_EQ(insecure.size(), 1u);
  EXPECT_NE(*secure.begin(), nullptr);
  EXPECT_NE(*secure.begin(), *insecure.begin());
}

}  // namespace
