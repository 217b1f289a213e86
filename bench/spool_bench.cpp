// The upload path with the result spool on and off: 2,000 result items handed to the batcher by ten
// workers at once, batched, (spooled,) and uploaded through the request queue's senders to a loopback
// service, until the service has every batch. Rounds alternate between the sides; each figure is the
// median of its rounds. The spool lives on the machine's temporary directory.
//
// "on" is the agent as it runs: every batch is written before its first send and removed once
// acknowledged, the items not cut yet are kept in the pending file, and a sync happens only when the
// service has not acknowledged a batch in time; so with a service that answers the spool should cost
// little (target: 1.1x). "disk" syncs every batch before it is acknowledged (then removes it): what a
// slow or failing service costs; printed for information.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/queue/memory_request_queue.h"
#include "common/ssl/client.h"
#include "common/utils/json.h"
#include "ostrel/batcher/local_batcher.h"
#include "ostrel/spool/spooled_request_queue.h"
#include "ostrel/startup/spool_pending_keeper.h"
#include "rounds.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace {

using common::utils::Value;
using namespace std::chrono_literals;

constexpr int kResults = 2000;
constexpr int kWorkers = 10;
constexpr int kRounds = 7;

Value resultItem(int n) {
  Value request = {{"method", "GET"},
                   {"url", "https://api.example.invalid/v1/orders/" + std::to_string(n)},
                   {"headers", {{"Accept", {"*/*"}}}},
                   {"meta", {{"bucket_id", "b"}, {"organization_id", "o"}}}};
  Value response = {{"status", "200 OK"},
                    {"statusCode", 200.0},
                    {"headers", {{"Content-Type", {"application/json"}}}},
                    {"body", R"({"order":)" + std::to_string(n) + R"(,"state":"shipped","items":[1,2,3]})"},
                    {"timings", {{"dns", 0.0012}, {"connect", 0.0031}, {"firstByte", 0.0457}}}};
  return {{"request", request}, {"response", response}, {"note", ""}, {"id", "t"}, {"step", static_cast<double>(n)}};
}

double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Figures {
  double wall = 0, cpu = 0;
};

// One round: returns wall and process CPU seconds from the first item handed to the last batch received.
enum class Side { Off, On, Disk };

Figures round(testsupport::FakeService& svc, Side side, const std::vector<Value>& items) {
  testsupport::TempDir tmp;
  svc.ClearRequests();
  auto memory = common::queue::NewMemoryRequestQueue(false);
  std::shared_ptr<common::queue::RequestQueue> queue = memory;
  std::shared_ptr<ostrel::PendingKeeper> keeper;
  if (side != Side::Off) {
    auto spool = ostrel::ResultSpool::Open(tmp.File("spool"), "team").value;
    const auto spoolAfter = side == Side::Disk ? 0ms : ostrel::SpooledRequestQueue::kSpoolAfter;
    queue = std::make_shared<ostrel::SpooledRequestQueue>(memory, spool, svc.BaseUrl(), "tok", ostrel::ReplayPacing{},
                                                          spoolAfter);
    keeper = ostrel::NewSpoolPendingKeeper(spool);  // as start-up wires it
  }
  auto batcher = ostrel::newLocalBatcher(10, 2, queue, "tok", "", svc.BaseUrl(), "team", {}, keeper);
  const double cpu0 = processCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      for (int n = w; n < kResults; n += kWorkers) batcher->Batch(items[static_cast<size_t>(n)]);
    });
  for (auto& t : workers) t.join();
  svc.WaitForRequests("PUT", "/sdk/ostrel/", kResults / 10, 120s);
  Figures f{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), processCpuSeconds() - cpu0};
  batcher->Stop();
  batcher->WaitFinished(30s);
  return f;
}

Figures off, on, disk;

void BM_UploadPathSpoolOnVsOff(benchmark::State& state) {
  common::log::SetupLog("ERROR");
  common::ssl::ConfigureRootCA("", true);  // once, as start-up does
  std::vector<Value> items;
  for (int n = 0; n < kResults; ++n) items.push_back(resultItem(n));
  testsupport::FakeService svc;
  round(svc, Side::Off, items);  // warm-up: connections, page cache
  std::vector<double> offWall, offCpu, onWall, onCpu, diskWall, diskCpu;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      Figures a = round(svc, Side::Off, items);
      Figures b = round(svc, Side::On, items);
      Figures c = round(svc, Side::Disk, items);
      offWall.push_back(a.wall), offCpu.push_back(a.cpu);
      onWall.push_back(b.wall), onCpu.push_back(b.cpu);
      diskWall.push_back(c.wall), diskCpu.push_back(c.cpu);
    }
  }
  off = {bench::Median(offWall), bench::Median(offCpu)};
  on = {bench::Median(onWall), bench::Median(onCpu)};
  disk = {bench::Median(diskWall), bench::Median(diskCpu)};
  state.counters["off_wall_ms"] = off.wall * 1e3;
  state.counters["on_wall_ms"] = on.wall * 1e3;
  state.counters["off_cpu_ms"] = off.cpu * 1e3;
  state.counters["on_cpu_ms"] = on.cpu * 1e3;
  state.counters["disk_wall_ms"] = disk.wall * 1e3;
  state.counters["disk_cpu_ms"] = disk.cpu * 1e3;
}
BENCHMARK(BM_UploadPathSpoolOnVsOff)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (off.wall > 0 && off.cpu > 0) {
    std::printf("ratio spool on / off, %d results: wall %.3f, CPU %.3f (median of %d rounds; target <= 1.1)\n",
                kResults, on.wall / off.wall, on.cpu / off.cpu, kRounds);
    std::printf("ratio every batch on disk / off (information): wall %.3f, CPU %.3f\n", disk.wall / off.wall,
                disk.cpu / off.cpu);
  }
  benchmark::Shutdown();
  return 0;
}
