// Whole test steps through Worker::process against loopback peers, measured against a plain libcurl loop
// doing the same requests in the same run:
//   - CPU per step (2,000 GETs of a small JSON body from nginx, a fresh connection each, both loops in
//     alternating rounds);
//   - memory per concurrently running step (100 steps against a target that answers after 1 s);
//   - the reported response_time against a target that answers after 100 ms, beside curl's own figure.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ssl/client.h"
#include "common/utils/json.h"
#include "rounds.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"
#include "ostrel/batcher/batcher.h"
#include "ostrel/manager/thread_cache.h"
#include "ostrel/worker/worker.h"

extern char** environ;

namespace {

using common::utils::Value;
constexpr int kSteps = 2000;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long rssKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// nginx answering every GET with a small JSON body, keep-alive off, in a temporary prefix.
struct Nginx {
  Nginx() {
    dir = std::filesystem::temp_directory_path() / ("worker-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "logs");
    port = testsupport::FreePort();
    std::ofstream(dir / "nginx.conf") << "worker_processes 1; daemon off; pid " << (dir / "nginx.pid").string()
                                      << "; error_log " << (dir / "logs/error.log").string() << ";\n"
                                      << "events {}\nhttp { access_log off; keepalive_timeout 0;\n"
                                      << "client_body_temp_path " << dir.string() << "; proxy_temp_path "
                                      << dir.string() << "; fastcgi_temp_path " << dir.string()
                                      << "; uwsgi_temp_path " << dir.string() << "; scgi_temp_path "
                                      << dir.string() << ";\nserver { listen 127.0.0.1:" << port
                                      << "; location / { default_type application/json; return 200 "
                                         "'{\"ok\":true,\"items\":[1,2,3]}'; } } }\n";
    std::vector<std::string> args = {"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                                     (dir / "logs/error.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    ok = pid > 0 && testsupport::WaitForPort(port, std::chrono::seconds(5));
  }
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  int port = 0;
  pid_t pid = -1;
  bool ok = false;
};

// Answers every request after `delay`, one thread per connection.
struct DelayServer {
  explicit DelayServer(std::chrono::milliseconds delay)
      : server([delay](int& fd, const std::atomic<bool>&) {
          testsupport::ReadRequestHead(fd);
          std::this_thread::sleep_for(delay);
          testsupport::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                                    "Connection: close\r\n\r\n{\"ok\":true}");
        }) {}
  testsupport::SocketServer server;
  const int port = server.port;
};

class KeepingBatcher : public ostrel::Batcher {
 public:
  void Batch(Value item) override {
    std::lock_guard lock(mu);
    ++count;
    if (keep) items.push_back(std::move(item));
  }
  std::mutex mu;
  int count = 0;
  bool keep = false;
  std::vector<Value> items;
};

Value workItem(const std::string& url) {
  Value item = {{"id", "bench"}, {"step", 1.0}, {"verifySSL", true}};
  item["request"] = {{"method", "GET"},
                     {"url", url},
                     {"headers", {{"Accept", "application/json"}}},
                     {"meta", {{"bucket_id", "b"}, {"organization_id", "o"}}}};
  return item;
}

std::shared_ptr<ostrel::Worker> newWorker(const std::shared_ptr<KeepingBatcher>& batcher) {
  auto w = std::make_shared<ostrel::Worker>();
  w->Id = "bench";
  w->TeamId = "team";
  w->Batcher = batcher;
  w->UseSystemCertPool = true;
  w->IgnoreEnvProxy = true;  // as the plain loop: straight to the loopback peer
  return w;
}

// One step as the manager runs it: process on a reused worker thread, its "done" taken by a receiver
// that only reacts (as the manager's monitor does); this thread waits for that.
void runStep(const std::shared_ptr<ostrel::Worker>& w, const Value& item) {
  static ostrel::ThreadCache threads;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  w->FinishedSignal->ReceiveWith([done](const Value&) { done->set_value(); });
  threads.Run([w, &item] { w->process(item); });
  finished.wait();
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The plain loop: one fresh easy handle per request, the body read and dropped.
double curlGet(const std::string& url) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_perform(h);
  double total = 0;
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &total);
  curl_easy_cleanup(h);
  return total;
}

double plainCpuPerStep = 0, workerCpuPerStep = 0, dispatchedCpuPerStep = 0;

// The plain loop and the steps against the same nginx, in alternating rounds of 250, so that a busy
// spell on a shared machine falls on every side; each figure is the median of its rounds. The ratio
// compares the step itself (process on the measuring thread) with the plain loop; the dispatched figure
// adds what the manager pays to run each step on a worker thread (a wake-up on each side), which on a
// small virtual machine depends mostly on where the scheduler puts the two threads.
void BM_WorkerVsPlainCurl(benchmark::State& state) {
  Nginx nginx;
  if (!nginx.ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/data.json";
  const Value item = workItem(url);
  auto batcher = std::make_shared<KeepingBatcher>();
  constexpr int kRounds = kSteps / 250;
  std::vector<double> plain, inlined, dispatched;
  auto round = [](std::vector<double>& into, auto&& step) {
    const double c0 = cpuSeconds();
    for (int i = 0; i < 250; ++i) step();
    into.push_back((cpuSeconds() - c0) / 250);
  };
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      round(plain, [&] { curlGet(url); });
      round(inlined, [&] {
        auto w = newWorker(batcher);
        w->FinishedSignal->ReceiveWith([](const Value&) {});
        w->process(item);
      });
      round(dispatched, [&] { runStep(newWorker(batcher), item); });
    }
  }
  plainCpuPerStep = bench::Median(plain);
  workerCpuPerStep = bench::Median(inlined);
  dispatchedCpuPerStep = bench::Median(dispatched);
  state.counters["plain_cpu_us_per_step"] = plainCpuPerStep * 1e6;
  state.counters["worker_cpu_us_per_step"] = workerCpuPerStep * 1e6;
  state.counters["dispatched_cpu_us_per_step"] = dispatchedCpuPerStep * 1e6;
  state.counters["results"] = batcher->count;
  if (plainCpuPerStep > 0) state.counters["ratio_vs_plain"] = workerCpuPerStep / plainCpuPerStep;
}

void BM_ConcurrentStepsMemory(benchmark::State& state) {
  DelayServer slow(std::chrono::seconds(1));
  Value item = workItem("http://127.0.0.1:" + std::to_string(slow.port) + "/");
  auto batcher = std::make_shared<KeepingBatcher>();
  long base = 0, peak = 0;
  for (auto _ : state) {
    base = rssKiB();
    peak = base;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak, rssKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::thread> steps;
    for (int i = 0; i < 100; ++i) steps.emplace_back([&] { runStep(newWorker(batcher), item); });
    for (auto& t : steps) t.join();
    sampling = false;
    sampler.join();
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
  state.counters["kib_per_running_step"] = static_cast<double>(peak - base) / 100.0;
  state.counters["results"] = batcher->count;
}

void BM_ResponseTimeAccuracy(benchmark::State& state) {
  DelayServer slow(std::chrono::milliseconds(100));
  std::string url = "http://127.0.0.1:" + std::to_string(slow.port) + "/";
  Value item = workItem(url);
  std::vector<double> reported, curled;
  for (auto _ : state) {
    auto batcher = std::make_shared<KeepingBatcher>();
    batcher->keep = true;
    for (int i = 0; i < 40; ++i) runStep(newWorker(batcher), item);
    for (const auto& r : batcher->items) {
      const Value& response = r["response"];
      if (response.contains("response_time")) reported.push_back(response["response_time"].get<double>());
    }
    for (int i = 0; i < 40; ++i) curled.push_back(curlGet(url));
  }
  state.counters["worker_median_over_100ms_ms"] = (bench::Median(reported) - 0.1) * 1000;
  state.counters["curl_median_over_100ms_ms"] = (bench::Median(curled) - 0.1) * 1000;
}

BENCHMARK(BM_ConcurrentStepsMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkerVsPlainCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResponseTimeAccuracy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  // As start-up does before any worker runs: the root store is loaded once per process, not per step.
  common::ssl::ConfigureRootCA("", true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (plainCpuPerStep > 0 && workerCpuPerStep > 0) {
    std::printf("CPU per step: worker %.1f us, plain libcurl %.1f us, ratio %.2f (target <= 1.5); "
                "on a worker thread %.1f us\n",
                workerCpuPerStep * 1e6, plainCpuPerStep * 1e6, workerCpuPerStep / plainCpuPerStep,
                dispatchedCpuPerStep * 1e6);
  }
  curl_global_cleanup();
  return 0;
}
