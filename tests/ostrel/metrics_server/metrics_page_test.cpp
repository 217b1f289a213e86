// The metrics page and the readiness rule, fed figures the way start-up wires them in.
#include <gtest/gtest.h>

#include "ostrel/metrics_server/metrics_page.h"
#include "ostrel/metrics_server/readiness.h"

using namespace std::chrono_literals;
using namespace ostrel;

// Each row not ready breaks one condition and expects the reason for it; an empty reason means
// ready.
TEST(Readiness, RunningSignedInAndARecentFetch) {
  // One reading of the clock serves every row, so the ages are exact: 30 s sits right on the limit
  // and still passes, 31 s does not.
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    ManagerStatus status;
    bool signedIn;
    // Empty when no fetch has succeeded, which has its own reason, apart from a fetch that is too
    // old.
    std::optional<std::chrono::steady_clock::duration> fetchAge;
    const char* reason;
  } cases[] = {
      {ManagerStatus::Running, true, 0s, ""},
      {ManagerStatus::Running, true, 30s, ""},
      {ManagerStatus::Running, true, 31s, "not ready: the last successful work fetch was 31 s ago (limit 30 s)"},
      {ManagerStatus::Running, true, std::nullopt, "not ready: no work fetch has succeeded yet"},
      {ManagerStatus::Running, false, 1s, "not ready: not signed in to the service"},
      {ManagerStatus::Unset, true, 1s, "not ready: the agent is starting"},
      {ManagerStatus::Stopping, true, 1s, "not ready: the agent is stopping"},
      {ManagerStatus::Stopped, true, 1s, "not ready: the agent has stopped"},
  };
  for (const auto& c : cases) {
    ReadinessFacts f{c.status, c.signedIn, std::nullopt, now};
    if (c.fetchAge) f.lastFetchSuccess = now - *c.fetchAge;
    EXPECT_EQ(NotReadyReason(f), c.reason);
  }
}

// A single timeout is counted, and neither the spool callback nor any process figure is set, so
// the page shows what it leaves out by itself.
TEST(MetricsPage, SpoolFamiliesOnlyWithASpoolAndImpossibleStepPairsLeftOut) {
  AgentMetrics m;
  m.CountStep(StepOutcome::Timeout, StepProtocol::None);
  MetricsSources sources;
  sources.version = "1.22";
  sources.revision = "unknown";
  const std::string text = RenderMetrics(m, sources, ProcessStats{});
  EXPECT_NE(text.find("ostrel_steps_total{outcome=\"timeout\",protocol=\"none\"} 1\n"), std::string::npos) << text;
  // A timeout goes with no protocol and a success needs one, so the opposite pairs must be absent,
  // not printed as 0.
  EXPECT_EQ(text.find("outcome=\"timeout\",protocol=\"http/1.1\""), std::string::npos);
  EXPECT_EQ(text.find("outcome=\"success\",protocol=\"none\""), std::string::npos);
  EXPECT_NE(text.find("ostrel_build_info{version=\"1.22\",revision=\"unknown\"} 1\n"), std::string::npos);
  EXPECT_EQ(text.find("ostrel_spool"), std::string::npos);
  EXPECT_EQ(text.find("process_"), std::string::npos);  // figures /proc did not give are left out
}

TEST(MetricsPage, LiveFiguresComeFromTheCallbacks) {
  MetricsSources sources;
  // Three of eight workers are running; the page derives the free slots from the pair, 8 - 3 = 5.
  sources.workers = [] { return WorkerFigures{3, 8}; };
  sources.spool = [] { return SpoolFigures{2, 4096}; };
  const std::string text = RenderMetrics(AgentMetrics{}, sources, ProcessStats{});
  // The newline ending each string pins the whole value: 3 would not match 30.
  for (const char* line : {"ostrel_workers_running 3\n", "ostrel_free_slots 5\n", "ostrel_spool_batches 2\n",
                           "ostrel_spool_bytes 4096\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}
