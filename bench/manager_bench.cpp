// Manager costs: the idle agent polling an empty service (CPU share and RSS beside an idle `sleep`), and
// the time from a 500-item fetch reply to the start of its last worker.
//   MANAGER_BENCH_IDLE_SECONDS (default 60) sets the idle run's length.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/api/api.h"
#include "common/log/log.h"
#include "common/ssl/client.h"
#include "ostrel/manager/manager.h"
#include "ostrel/manager/manager_test_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// A loop-back service answering every fetch with `body`; notes when the last reply was handed over.
struct Service {
  // Set-up order matters: the handler is registered and the port bound before the listening thread
  // starts, so port is final once the constructor returns. The closing wait holds callers back
  // until the server is running.
  explicit Service(std::string body) : body(std::move(body)) {
    server.set_keep_alive_timeout(0);
    server.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      // The parameter of the same name has been moved from by now, so the handler reads the
      // member.
      res.set_content(this->body, "application/json");
      // Stamped inside the handler, before the library writes the reply to the socket, so the
      // measured time also covers sending and parsing it.
      replyAt.store(Clock::now().time_since_epoch().count());
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Service() {
    // Stopping makes listen_after_bind return; joining first would wait forever.
    server.stop();
    thread.join();
  }
  std::string body;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::atomic<int64_t> replyAt{0};
};

// Both benchmarks call this, in whichever order or selection they run; the flag keeps the
// process-wide set-up to one execution.
void configureOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    common::ssl::ConfigureRootCA("", true);
    common::api::WithConfig({"bench-token", "ostreld-agent vbench", 10, std::chrono::seconds(30)});
  });
}

std::shared_ptr<ostrel::Manager> newManager(int port) {
  auto m = std::make_shared<ostrel::Manager>();
  m->signalChannel = std::make_shared<common::utils::SignalChannel>(1);
  m->settings.threads = 1000;
  m->settings.agentId = "bench";
  m->settings.teamId = "team";
  m->settings.host = "http://127.0.0.1:" + std::to_string(port);
  m->settings.bypassSSL = true;
  return m;
}

double cpuSeconds(const rusage& r) {
  // The microseconds are added before dividing: 1 s 700000 us user plus 0 s 600000 us system gives
  // 1 + 1300000 / 1e6 = 2.3.
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matches the label only at the start of the line; stol then skips the padding and stops at
    // the unit. Without such a line the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_IdlePolling(benchmark::State& state) {
  configureOnce();
  const char* env = std::getenv("MANAGER_BENCH_IDLE_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  for (auto _ : state) {
    Service svc(R"({"data":{"items":[]}})");
    auto m = newManager(svc.port);

    // The floor: an idle `sleep` for the same time, measured by its own resource usage.
    pid_t child = fork();
    if (child == 0) {
      execlp("sleep", "sleep", std::to_string(seconds).c_str(), static_cast<char*>(nullptr));
      // Reached only if exec fails; _exit leaves without flushing stdio buffers or running exit
      // handlers copied from the parent.
      _exit(127);
    }

    rusage before{};
    // RUSAGE_SELF covers all threads of this process, the loop-back service's included, but not
    // the sleep child.
    getrusage(RUSAGE_SELF, &before);
    // Start occupies the benchmark thread, so the end of the run has to be signalled from a second
    // one.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      m->signalChannel->TryPush(15);
    });
    const auto start = Clock::now();
    m->Start();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    stopper.join();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long rss = rssKiB();

    int status = 0;
    rusage sleepUsage{};
    // Reaps the child and fetches its usage in one call. On Linux ru_maxrss is in KiB, hence the
    // division by 1024 below.
    wait4(child, &status, 0, &sleepUsage);

    const double cpu = cpuSeconds(after) - cpuSeconds(before);
    // For example, 0.06 s of CPU over a 60 s run is 0.1 percent.
    state.counters["agent_cpu_pct"] = 100.0 * cpu / wall;
    state.counters["agent_rss_MiB"] = rss / 1024.0;
    state.counters["sleep_cpu_pct"] = 100.0 * cpuSeconds(sleepUsage) / wall;
    state.counters["sleep_rss_MiB"] = sleepUsage.ru_maxrss / 1024.0;
    std::printf("idle %ds: agent %.3f%% CPU, %.1f MiB RSS; sleep %.3f%% CPU, %.1f MiB RSS\n", seconds, 100.0 * cpu / wall,
                rss / 1024.0, 100.0 * cpuSeconds(sleepUsage) / wall, sleepUsage.ru_maxrss / 1024.0);
  }
}
BENCHMARK(BM_IdlePolling)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FiveHundredItemsStart(benchmark::State& state) {
  configureOnce();
  std::string body = R"({"data":{"items":[)";
  for (int n = 0; n < 500; ++n) {
    body += (n ? "," : "") + std::string(R"({"step":1,"id":"test-)") + std::to_string(n) + R"("})";
  }
  body += "]}}";
  Service svc(body);
  auto m = newManager(svc.port);
  std::atomic<int64_t> lastStart{0};
  std::atomic<int> started{0};
  ostrel::ManagerTestPeer::SetRunWorker(*m, [&](ostrel::Worker& w, const common::utils::Value&) {
    const int64_t now = Clock::now().time_since_epoch().count();
    int64_t seen = lastStart.load();
    // Keeps the latest start: a failed exchange reloads seen, and a worker whose time is older
    // than the stored one leaves it alone.
    while (seen < now && !lastStart.compare_exchange_weak(seen, now)) {
    }
    // Counted after lastStart is updated, so a reader that sees 500 also sees the final maximum.
    ++started;
    w.FinishedSignal->Send("done");
  });
  double worst = 0;
  for (auto _ : state) {
    // Reset before the fetch; a leftover 500 would end the wait below at once.
    started = 0;
    lastStart = 0;
    ostrel::ManagerTestPeer::FetchOnce(*m, "pull");
    while (started.load() < 500) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Ticks are nanoseconds on the usual Linux libraries: a difference of 2500000 gives 2.5 ms,
    // reported as 0.0025 s.
    const double ms = (lastStart.load() - svc.replyAt.load()) / 1e6;
    worst = std::max(worst, ms);
    state.SetIterationTime(ms / 1000.0);
    // Waits outside the reported time, so one round's workers are finished before the next round
    // resets the counters.
    ostrel::ManagerTestPeer::WorkersGroup(*m).Wait();
  }
  state.counters["worst_ms"] = worst;
  std::printf("500 items: reply to last worker start, worst %.2f ms\n", worst);
}
BENCHMARK(BM_FiveHundredItemsStart)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
