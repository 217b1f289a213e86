// Counting from many threads at once while scrapes read: no count is lost and nothing races.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ostrel/metrics_server/metrics_page.h"

using namespace std::chrono_literals;
using namespace ostrel;

// Four workers raise the same counters 20000 times each while another thread renders them. Exact
// totals are checked only after every thread has joined, so no expectation reads a figure still
// moving.
TEST(MetricsConcurrency, CountsFromManyThreadsAreExactWhileScrapesRead) {
  AgentMetrics m;
  constexpr int kThreads = 4, kPerThread = 20000;
  std::atomic<bool> counting{true};
  std::thread scraper([&] {
    MetricsSources sources;
    // The rendered text is thrown away, as only the concurrent reading matters here.
    for (int i = 0; i < 10000 && counting.load(); ++i) (void)RenderMetrics(m, sources, ProcessStats{});
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&m, t] {
      for (int i = 0; i < kPerThread; ++i) {
        m.CountStep(StepOutcome::Success, StepProtocol::Http11);
        m.ObservePhase(TracePhase::Total, std::chrono::milliseconds(i % 100));
        // Threads 1 and 3 count successes, 0 and 2 failures: 40000 of each, 80000 together.
        m.CountFetch(t % 2 ? FetchResult::Success : FetchResult::Failure);
        m.CountBatched(2);
        m.CountUpload(UploadResult::Success);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Cleared only once the workers are done, so scrapes can overlap all the counting; without it
  // the join below would wait out the remaining rounds.
  counting = false;
  scraper.join();

  constexpr uint64_t kAll = uint64_t{kThreads} * kPerThread;
  EXPECT_EQ(m.Steps(StepOutcome::Success, StepProtocol::Http11), kAll);
  auto h = m.Phase(TracePhase::Total);
  uint64_t observed = 0;
  // The plain sum matches because each observation raises a single bucket.
  for (auto c : h.counts) observed += c;
  EXPECT_EQ(observed, kAll);
  // Each thread observed 0..99 ms kPerThread/100 times over.
  EXPECT_EQ(h.sumNanos, uint64_t{kThreads} * (kPerThread / 100) * (99 * 100 / 2) * 1000000);
  EXPECT_EQ(m.Fetches(FetchResult::Success) + m.Fetches(FetchResult::Failure), kAll);
  EXPECT_EQ(m.Batched(), 2 * kAll);
  EXPECT_EQ(m.Uploads(UploadResult::Success), kAll);
  std::chrono::steady_clock::time_point last;
  EXPECT_TRUE(m.LastFetchSuccess(last));
}
