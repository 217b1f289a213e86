// The whole agent, as it runs for a customer: the real binary fed by the local service simulator,
// measured against curl over the same URLs in the same run.
//   - CPU per step: N GETs of a small page from local nginx (http, then https with a full handshake
//     each) to an agent with --threads=10, at two widths with curl as wide as the agent: width 100
//     (fetch replies of 200, every item of a reply gets its worker, so 100 steps run at once beside
//     `curl --parallel --parallel-max 100`) and width 10 (replies of 10 beside `--parallel-max 10`);
//     peak RSS of the agent and of curl (VmHWM, ru_maxrss); the kernel's part of each CPU figure;
//   - idle: CPU and RSS of an agent that polls for work and gets none;
//   - silent targets: 50 steps waiting on listeners that accept and never answer, CPU over the window
//     scaled to the 270 s such a step waits;
//   - timing overhead: the reported response time against a target answering after 100 ms, one step
//     at a time, beside curl's time_total one transfer at a time; the target on a core of its own and
//     the service simulator on another (with three cores or more).
// Sizes: OSTREL_BENCH_STEPS (1000), OSTREL_BENCH_IDLE_SECONDS (10), OSTREL_BENCH_SILENT_SECONDS (20);
// OSTREL_BENCH_WIDTHS ("100,10") picks the widths of the step runs; width 100 runs once more with the
// agent and curl each held to one core (taskset), which shows the agent's own work per step apart from
// what spreading 100 step threads over many cores costs.
// For side-by-side runs: OSTREL_BENCH_AGENT names another agent binary, and OSTREL_BENCH_AGENT_ENV adds
// space-separated NAME=VALUE pairs to the agent's environment only (an allocator, malloc tunables).
// Run by hand; nothing here is a pass/fail check.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/json.h"
#include "rounds.h"
#include "support/process.h"
#include "support/simulator.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using common::utils::Value;
using testsupport::Process;
using testsupport::TempDir;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

const int kSteps = envInt("OSTREL_BENCH_STEPS", 1000);
const int kIdleSeconds = envInt("OSTREL_BENCH_IDLE_SECONDS", 10);
const int kSilentSeconds = envInt("OSTREL_BENCH_SILENT_SECONDS", 20);
constexpr int kSilentSteps = 50;
constexpr int kDelaySteps = 40;

// CPU of a live process (every thread that ever ran), from /proc: user and system apart.
struct CpuTimes {
  double user = 0, system = 0;
  double total() const { return user + system; }
};
CpuTimes processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> f; ++n) {
    if (n == 14) utime = std::stoull(f);
    if (n == 15) stime = std::stoull(f);
  }
  const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}
double processCpuSeconds(pid_t pid) { return processCpu(pid).total(); }

// A "VmHWM"/"VmRSS" line of /proc/<pid>/status, in MiB.
double statusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

struct Usage {
  double cpuSeconds = 0, systemSeconds = 0;
  double peakRssMiB = 0;
  bool ok = false;
};

// Runs a program to its end (standard output to `outPath`), bounded by `limit`; its CPU from wait4.
Usage runMeasured(std::vector<std::string> args, const std::string& outPath, std::chrono::seconds limit) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  rusage ru{};
  for (;;) {
    const pid_t got = wait4(pid, &status, WNOHANG, &ru);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &ru);
      return {};
    }
    std::this_thread::sleep_for(5ms);
  }
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {secs(ru.ru_utime) + secs(ru.ru_stime), secs(ru.ru_stime), static_cast<double>(ru.ru_maxrss) / 1024.0,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// curl over `urls`, each on a new connection and (for https) with a full handshake; `width` transfers at
// once (one at a time when 1). Each transfer's time_total goes to `outPath`, one a line.
Usage curlOver(const TempDir& dir, const std::vector<std::string>& urls, const std::string& outPath, int width,
                const std::vector<std::string>& prefix = {}) {
  std::string config;
  for (const auto& u : urls) config += "url = \"" + u + "\"\noutput = \"/dev/null\"\n";
  const std::string path = dir.Write("curl.conf", config);
  std::vector<std::string> args = {"curl", "-s", "-k", "--no-sessionid", "--proxy", "", "-w", "%{time_total}\\n",
                                   "-K", path};
  if (width > 1) args.insert(args.end(), {"--parallel", "--parallel-max", std::to_string(width)});
  args.insert(args.begin(), prefix.begin(), prefix.end());
  return runMeasured(args, outPath, 300s);
}

Value workItem(int step, const std::string& url) {
  Value item = {{"id", "bench"},
                {"step", static_cast<double>(step)},
                {"note", "bench"},
                {"request",
                 {{"method", "GET"},
                  {"url", url},
                  {"headers", Value::object()},
                  {"meta", {{"bucket_id", "bucket-bench"}, {"organization_id", "org-bench"}}}}}};
  if (url.rfind("https:", 0) == 0) item["verifySSL"] = false;
  return item;
}

std::string agentBinary() {
  const char* other = std::getenv("OSTREL_BENCH_AGENT");
  return other != nullptr && *other != '\0' ? other : OSTREL_BINARY;
}

std::map<std::string, std::string> agentEnv() {
  std::map<std::string, std::string> env;
  const char* pairs = std::getenv("OSTREL_BENCH_AGENT_ENV");
  std::istringstream in(pairs != nullptr ? pairs : "");
  for (std::string pair; in >> pair;) {
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) env[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return env;
}

// The simulator handing out `items` in replies of `batch`, and the agent polling it with `threads` step threads.
class AgentRun {
 public:
  // `prefix` goes before the agent's command line (a CPU placement).
  explicit AgentRun(const std::vector<Value>& items, int threads = 10, const std::vector<std::string>& prefix = {},
                    int batch = 200) {
    try {
      sim = std::make_unique<testsupport::Simulator>(dir, items,
                                                     std::vector<std::string>{"--batch", std::to_string(batch)});
    } catch (const std::runtime_error&) {
      return;  // ok() stays false
    }
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {
        agentBinary(), "--token=sim-token", "--team-id=sim-team", "--agent-id=agent-bench", "--name=bench agent",
        "--skip-configfile", "--threads=" + std::to_string(threads), "--api-host=" + sim->BaseUrl(),
        "--file-cache-dir=" + dir.File("cache"), "--pidfile=" + dir.File("agent.pid"), "-l", dir.File("agent.log")});
    agent = std::make_unique<Process>(args, agentEnv());
  }
  ~AgentRun() {
    if (agent) {
      agent->Signal(SIGTERM);
      (void)agent->Wait(30s);
    }
  }

  bool ok() const { return agent != nullptr; }
  pid_t pid() const { return agent->pid(); }

  TempDir dir;
  std::unique_ptr<testsupport::Simulator> sim;
  std::unique_ptr<Process> agent;
};

struct StepFigures {
  double agentCpuPerStep = 0, curlCpuPerStep = 0, peakRssMiB = 0, curlPeakRssMiB = 0;
  double agentSystemPerStep = 0, curlSystemPerStep = 0;  // of the CPU above, in the kernel
};
// By width (largest first), then scheme.
std::map<int, std::map<std::string, StepFigures>, std::greater<>> stepFigures;
double idleCpuPercent = -1, idleRssMiB = 0, silentCpuPer270s = -1, silentIdleShare = 0;
double agentOverMs = 0, curlOverMs = 0;

bool allDone(const Value& s) { return s.value("done", false); }

// Width 100 asks for replies of 200: the agent runs every item of a reply, up to its cap of 100 steps
// for --threads=10. Width 10 gets replies of 10.
int batchFor(int width) { return width >= 100 ? 200 : width; }

// The same width-100 run with the agent and curl each held to one core: what a step costs the agent
// beside curl's transfer when neither pays for spreading over cores (wake-ups across cores, shared locks).
std::map<std::string, StepFigures> oneCoreFigures;

void measureSteps(benchmark::State& state, const std::string& scheme, bool oneCore = false) {
  const int width = static_cast<int>(state.range(0));
  const std::vector<std::string> placement =
      oneCore ? std::vector<std::string>{"taskset", "-c", "0"} : std::vector<std::string>{};
  TempDir dir;
  auto certs = testsupport::MakeTestCerts(dir);
  testsupport::NginxServer nginx(dir, certs);
  const int port = scheme == "https" ? nginx.httpsPort : nginx.httpPort;
  const std::string url = scheme + "://127.0.0.1:" + std::to_string(port) + "/";
  std::vector<Value> items;
  std::vector<std::string> urls;
  for (int i = 1; i <= kSteps; ++i) {
    items.push_back(workItem(i, url));
    urls.push_back(url);
  }
  StepFigures f;
  for (auto _ : state) {
    Usage curl = curlOver(dir, urls, dir.File("curl.out"), width, placement);
    if (!curl.ok) {
      state.SkipWithError("curl failed");
      return;
    }
    AgentRun run(items, 10, placement, batchFor(width));
    if (!run.ok() || !run.sim->WaitFor(allDone, 900s)) {
      state.SkipWithError("the agent did not deliver every step");
      return;
    }
    const CpuTimes agentCpu = processCpu(run.pid());
    f.agentCpuPerStep = agentCpu.total() / kSteps;
    f.agentSystemPerStep = agentCpu.system / kSteps;
    f.curlSystemPerStep = curl.systemSeconds / kSteps;
    f.peakRssMiB = statusMiB(run.pid(), "VmHWM");
    f.curlCpuPerStep = curl.cpuSeconds / kSteps;
    f.curlPeakRssMiB = curl.peakRssMiB;
  }
  (oneCore ? oneCoreFigures[scheme] : stepFigures[width][scheme]) = f;
  state.counters["agent_cpu_us_per_step"] = f.agentCpuPerStep * 1e6;
  state.counters["curl_cpu_us_per_step"] = f.curlCpuPerStep * 1e6;
  state.counters["ratio_vs_curl"] = f.curlCpuPerStep > 0 ? f.agentCpuPerStep / f.curlCpuPerStep : 0;
  state.counters["peak_rss_mib"] = f.peakRssMiB;
  state.counters["curl_peak_rss_mib"] = f.curlPeakRssMiB;
}

void BM_HttpStepsVsCurl(benchmark::State& state) { measureSteps(state, "http"); }
void BM_HttpsStepsVsCurl(benchmark::State& state) { measureSteps(state, "https"); }
void BM_HttpStepsVsCurlOneCore(benchmark::State& state) { measureSteps(state, "http", true); }
void BM_HttpsStepsVsCurlOneCore(benchmark::State& state) { measureSteps(state, "https", true); }

// An agent that polls and gets no work: settles first, then is watched for the idle window.
double idleCpuPerSecond = 0;
void BM_Idle(benchmark::State& state) {
  for (auto _ : state) {
    AgentRun run({});
    if (!run.ok() || !run.sim->WaitFor([](const Value&) { return true; }, 10s)) {
      state.SkipWithError("the agent did not start");
      return;
    }
    std::this_thread::sleep_for(3s);  // start-up over: the window sees only polling
    const double c0 = processCpuSeconds(run.pid());
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    idleCpuPerSecond = (processCpuSeconds(run.pid()) - c0) / kIdleSeconds;
    idleRssMiB = statusMiB(run.pid(), "VmRSS");
  }
  idleCpuPercent = idleCpuPerSecond * 100;
  state.counters["idle_cpu_percent_of_core"] = idleCpuPercent;
  state.counters["idle_rss_mib"] = idleRssMiB;
}

// Accepts and never answers; each connection's thread ends when its peer goes or the server stops.
void silentHandler(int& fd, const std::atomic<bool>& stopping) {
  char buf[4096];
  for (int n = 0; n < 100000 && !stopping; ++n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

void BM_SilentTargets(benchmark::State& state) {
  for (auto _ : state) {
    testsupport::SocketServer silent(silentHandler);
    std::vector<Value> items;
    for (int i = 1; i <= kSilentSteps; ++i)
      items.push_back(workItem(i, "http://127.0.0.1:" + std::to_string(silent.port) + "/"));
    AgentRun run(items);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (run.ok() && silent.accepted < kSilentSteps && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    if (silent.accepted < kSilentSteps) {
      state.SkipWithError("the steps did not all connect");
      return;
    }
    std::this_thread::sleep_for(1s);  // every request written: from here on the steps only wait
    const double c0 = processCpuSeconds(run.pid());
    std::this_thread::sleep_for(std::chrono::seconds(kSilentSeconds));
    const double used = processCpuSeconds(run.pid()) - c0;
    silentCpuPer270s = used * 270.0 / kSilentSeconds;
    silentIdleShare = idleCpuPerSecond * 270.0;
    silent.Stop();
  }
  state.counters["silent_cpu_s_per_270s"] = silentCpuPer270s;
  state.counters["of_which_idle_polling_s"] = silentIdleShare;
}

// Keeps the target of a latency measure off the clients' cores, as a remote target would be: the calling
// thread (and every thread and process it starts while this lives) runs on the last core, and
// ClientPrefix() places a client on the others. On a single core nothing moves.
class TargetCore {
 public:
  TargetCore() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 2 || sched_getaffinity(0, sizeof saved, &saved) != 0) return;
    target = static_cast<int>(cores - 1);
    // With three cores or more the service stand-in gets one of its own: the agent's fetches and uploads
    // while a step waits would otherwise share the target's core and delay its answer.
    service = cores >= 3 ? target - 1 : target;
    if (!pin(target)) return;
    const int clientCores = service;
    prefix = {"taskset", "-c", clientCores == 1 ? "0" : "0-" + std::to_string(clientCores - 1)};
  }
  ~TargetCore() {
    if (!prefix.empty()) (void)sched_setaffinity(0, sizeof saved, &saved);
  }
  TargetCore(const TargetCore&) = delete;
  TargetCore& operator=(const TargetCore&) = delete;

  const std::vector<std::string>& ClientPrefix() const { return prefix; }
  // Threads started by `start` run on the service's core; the caller's own stays on the target's.
  template <typename F>
  auto OnServiceCore(F start) {
    if (!prefix.empty()) pin(service);
    auto made = start();
    if (!prefix.empty()) pin(target);
    return made;
  }

 private:
  static bool pin(int core) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  cpu_set_t saved{};
  int target = 0, service = 0;
  std::vector<std::string> prefix;
};

// Answers each request after 100 ms.
void delayHandler(int& fd, const std::atomic<bool>& stopping) {
  (void)testsupport::ReadRequestHead(fd);
  testsupport::SleepUnlessStopping(100ms, stopping);
  testsupport::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                            "Connection: close\r\n\r\n{\"ok\":true}");
}

void BM_TimingOverhead(benchmark::State& state) {
  for (auto _ : state) {
    // The target on a core of its own, and the service stand-in on another: on a shared core the agent's
    // work between steps, or its fetches and uploads while a step waits, delay the target's answer, and the
    // measure would be the target's lateness.
    TargetCore placement;
    testsupport::SocketServer slow(delayHandler);
    const std::string url = "http://127.0.0.1:" + std::to_string(slow.port) + "/";
    std::vector<Value> items;
    std::vector<std::string> urls;
    for (int i = 1; i <= kDelaySteps; ++i) {
      items.push_back(workItem(i, url));
      urls.push_back(url);
    }
    // One step at a time, as curl below takes one transfer at a time (its parallel mode adds its own
    // scheduling delay to time_total).
    auto started =
        placement.OnServiceCore([&] { return std::make_unique<AgentRun>(items, 1, placement.ClientPrefix()); });
    AgentRun& run = *started;
    if (!run.ok() || !run.sim->WaitFor(allDone, 120s)) {
      state.SkipWithError("the agent did not deliver every step");
      return;
    }
    std::vector<double> reported, curled;
    for (const auto& r : run.sim->Results()) {
      const Value& response = r["response"];
      if (response.is_object() && response.contains("response_time"))
        reported.push_back(response["response_time"].get<double>());
    }
    if (!curlOver(run.dir, urls, run.dir.File("curl.times"), 1, placement.ClientPrefix()).ok) {
      state.SkipWithError("curl failed");
      return;
    }
    std::ifstream times(run.dir.File("curl.times"));
    for (double t = 0; times >> t;) curled.push_back(t);
    agentOverMs = (bench::Median(reported) - 0.1) * 1000;
    curlOverMs = (bench::Median(curled) - 0.1) * 1000;
  }
  state.counters["agent_median_over_100ms_ms"] = agentOverMs;
  state.counters["curl_median_over_100ms_ms"] = curlOverMs;
}

// The widths of OSTREL_BENCH_WIDTHS, "100,10" unless set.
void widths(benchmark::internal::Benchmark* b) {
  const char* v = std::getenv("OSTREL_BENCH_WIDTHS");
  std::istringstream in(v != nullptr && *v != '\0' ? v : "100,10");
  for (std::string w; std::getline(in, w, ',');) {
    if (const int n = std::atoi(w.c_str()); n > 0) b->Arg(n);
  }
}

BENCHMARK(BM_HttpStepsVsCurl)->Apply(widths)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpsStepsVsCurl)->Apply(widths)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpStepsVsCurlOneCore)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpsStepsVsCurlOneCore)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Idle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SilentTargets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TimingOverhead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Of the CPU per step, the kernel's part (system calls, scheduling, the loopback network): where the
// agent's extra cost over curl lies when the two do the same exchanges.
void printSystemShare(const StepFigures& f) {
  std::printf("        of which in the kernel: agent %.0f us, curl %.0f us\n", f.agentSystemPerStep * 1e6,
              f.curlSystemPerStep * 1e6);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%d steps per protocol, --threads=10\n", kSteps);
  for (const auto& [width, byScheme] : stepFigures) {
    std::printf("width %d (fetch replies of %d, curl --parallel-max %d):\n", width, batchFor(width), width);
    for (const auto& [scheme, f] : byScheme) {
      // Only the wide run is held to the CPU ratios; the narrow one also carries the fetch rhythm.
      const std::string ratioTarget = width >= 100 ? (scheme == "https" ? " (target <= 1.2)" : " (target <= 1.5)") : "";
      std::printf("  %-5s CPU per step: agent %.0f us, curl %.0f us, ratio %.2f%s; peak RSS agent %.1f MiB "
                  "(target <= %d), curl %.1f MiB\n",
                  scheme.c_str(), f.agentCpuPerStep * 1e6, f.curlCpuPerStep * 1e6,
                  f.curlCpuPerStep > 0 ? f.agentCpuPerStep / f.curlCpuPerStep : 0.0, ratioTarget.c_str(),
                  f.peakRssMiB, width >= 100 ? 30 : 16, f.curlPeakRssMiB);
      printSystemShare(f);
    }
  }
  if (!oneCoreFigures.empty()) std::printf("width 100, agent and curl each on one core:\n");
  for (const auto& [scheme, f] : oneCoreFigures) {
    std::printf("  %-5s CPU per step: agent %.0f us, curl %.0f us, ratio %.2f; peak RSS agent %.1f MiB, curl %.1f MiB\n",
                scheme.c_str(), f.agentCpuPerStep * 1e6, f.curlCpuPerStep * 1e6,
                f.curlCpuPerStep > 0 ? f.agentCpuPerStep / f.curlCpuPerStep : 0.0, f.peakRssMiB, f.curlPeakRssMiB);
    printSystemShare(f);
  }
  if (idleCpuPercent >= 0)
    std::printf("idle: %.2f %% of a core (target < 1), RSS %.1f MiB (target <= 12)\n", idleCpuPercent, idleRssMiB);
  if (silentCpuPer270s >= 0)
    std::printf("%d silent targets: %.2f s CPU per 270 s (target < 1), of which idle polling %.2f s; "
                "measured over %d s\n",
                kSilentSteps, silentCpuPer270s, silentIdleShare, kSilentSeconds);
  std::printf("over a 100 ms target: agent +%.2f ms, curl +%.2f ms (target: agent <= curl + 0.5)\n", agentOverMs,
              curlOverMs);
  return 0;
}
