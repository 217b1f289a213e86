// The real agent binary against a hostile service: replies nested a million levels deep, far too large,
// with bytes that are not UTF-8, with one item nested too deep among good ones, and with hundreds of
// items more than asked for. The agent survives every one, runs what it can, and stops in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/hostile_replies.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::Reply;
using testsupport::TempDir;

namespace {

size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}


}  // namespace

TEST(HostileService, EveryReplyIsSurvivedAndWhatCanRunRuns) {
  using namespace testsupport;
  FakeService svc;
  // The target takes a moment to answer, so the many items of one batch overlap and meet the bound on
  // steps running at once however fast each step's own work is.
  svc.Handle("GET", "/target", [](const auto&) {
    std::this_thread::sleep_for(100ms);
    return Reply{200, "fine"};
  });
  const std::string target = svc.BaseUrl() + "/target";
  constexpr size_t kMany = 400;
  svc.QueueFetchReply(Reply{200, DeepFetchReplyText(1000000)});
  svc.QueueFetchReply(Reply{200, HugeFetchReplyText({WorkItemText("big", 1, target)}, 40u << 20)});
  svc.QueueFetchReply(Reply{200, HugeFetchReplyText({WorkItemText("huge", 1, target), WorkItemText("huge", 2, target)},
                                                    (256u << 20) + 1)});
  svc.QueueFetchReply(Reply{200, FetchReplyText({WorkItemText("bad\xFF-utf8", 2, target),
                                                 WorkItemText("lone\\ud800", 3, target),
                                                 DeepWorkItemText("deep-item", 4, target, 300)})});
  svc.QueueFetchReply(Reply{200, FetchReplyText({WorkItemText("beside-deep", 6, target),
                                                 DeepWorkItemText("deep-meta", 5, target, 200000)})});
  svc.QueueFetchReply(Reply{200, ManyItemsReplyText(kMany, target)});

  TempDir dir;
  const std::string log = dir.File("agent.log");
  Process agent({OSTREL_BINARY, "--token=t", "--team-id=team-1", "--agent-id=agent-1", "--name=hostile",
                 "--skip-configfile", "--threads=10", "--api-host=" + svc.BaseUrl(),
                 "--file-cache-dir=" + dir.File("cache"), "-l", log});

  // The item of the 40 MiB reply, both good items of the mixed batch, the one beside the too-deep item
  // and every one of the many items deliver a result.
  const size_t want = 1 + 2 + 1 + kMany;
  // The refused reply is read to its limit while later fetches go on: its line may come last.
  const std::string tooLarge =
      " bytes from the Tessvale server: larger than 256 MiB; at least 2 work items in it will not run\n";
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return svc.UploadedItems().size() >= want && count(ReadFile(log), tooLarge) == 1; }, 120s, 50ms))
      << svc.UploadedItems().size() << "\n" << ReadFile(log).substr(0, 4000);
  std::string text = ReadFile(log);
  EXPECT_EQ(count(text, "nested deeper than 512 levels"), 0u) << text.substr(0, 4000);
  EXPECT_EQ(count(text, "[NOTICE] Executing step 1 for test 'big'\n"), 1u);
  EXPECT_EQ(count(text, "for test 'huge'"), 0u);
  EXPECT_EQ(count(text, "[WARN] Skipping work item 3 of the batch: it is nested deeper than 256 levels\n"), 1u);
  EXPECT_EQ(count(text, "[WARN] Skipping work item 2 of the batch: it is nested deeper than 256 levels\n"), 1u);
  EXPECT_EQ(count(text, "[NOTICE] Executing step 6 for test 'beside-deep'\n"), 1u);
  EXPECT_EQ(count(text, "[NOTICE] Executing step 2 for test 'bad\xEF\xBF\xBD-utf8'\n"), 1u);
  EXPECT_EQ(count(text, "[NOTICE] Executing step 3 for test 'lone\xEF\xBF\xBD'\n"), 1u);
  // The many items meet the bound; a smaller batch that lands while they run may wait too.
  EXPECT_GE(count(text, "steps of this batch wait for a free worker thread: at most 100 steps run at once\n"), 1u);

  // Still fetching after all of it, then an orderly stop.
  const size_t fetches = svc.Count("GET", "/sdk/ostrel/");
  EXPECT_TRUE(testsupport::Eventually([&] { return svc.Count("GET", "/sdk/ostrel/") > fetches; }, 10s, 50ms));
  agent.Signal(SIGTERM);
  auto r = agent.Wait(60s);
  EXPECT_EQ(r.exitCode, 0) << ReadFile(log).substr(0, 4000);
}
