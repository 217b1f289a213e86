// The test-client path (build client, build request, send, read body) against a plain libcurl easy loop,
// both doing 2,000 sequential GETs to a local nginx with a fresh connection each (keep-alive off), in the
// same run. Prints the CPU ratio (target <= 1.15) and the CPU cost of building one test client
// (target < 50 microseconds).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/ssl/client.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"

extern char** environ;

namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// nginx in the foreground in a temporary prefix, killed by its PID at the end.
struct Nginx {
  std::filesystem::path dir;
  pid_t pid = -1;
  int port = 0;
  Nginx() {
    char tmpl[] = "/tmp/ostrel-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir / "logs");
    std::filesystem::create_directories(dir / "html");
    std::ofstream(dir / "html/index.html") << std::string(1024, 'x');
    port = testsupport::FreePort();
    std::string p = dir.string();
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << p << "/logs/error.log;\npid " << p
        << "/nginx.pid;\nevents { worker_connections 512; }\nhttp {\n access_log off;\n keepalive_timeout 0;\n"
        << " client_body_temp_path " << p << "/tmp;\n proxy_temp_path " << p << "/tmp;\n fastcgi_temp_path " << p
        << "/tmp;\n uwsgi_temp_path " << p << "/tmp;\n scgi_temp_path " << p << "/tmp;\n server {\n  listen 127.0.0.1:"
        << port << ";\n  root " << p << "/html;\n }\n}\n";
    std::string conf = p + "/nginx.conf";
    const char* argv[] = {"nginx", "-p", p.c_str(), "-c", conf.c_str(), nullptr};
    posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ);
    testsupport::WaitForPort(port, std::chrono::seconds(5));
  }
  ~Nginx() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

size_t appendBody(char* data, size_t size, size_t nmemb, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * nmemb);
  return size * nmemb;
}

// The plain libcurl loop: one easy handle reused for every GET (the cheapest plain form), no connection
// reuse, body kept.
size_t plainLoop(const std::string& url, int n) {
  size_t total = 0;
  CURL* h = curl_easy_init();
  for (int i = 0; i < n; i++) {
    curl_easy_reset(h);
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(h) == CURLE_OK) total += body.size();
  }
  curl_easy_cleanup(h);
  return total;
}

std::shared_ptr<common::ssl::Client> buildTestClient() {
  auto cfg = common::ssl::BuildTLSConfig(false);
  cfg->minVersion = 0x0301;
  cfg->maxVersion = 0x0304;
  cfg->renegotiateOnce = true;
  auto c = common::ssl::BuildClientFromConfigWithHttpVersion(cfg, 90, false, true, "http/1.1");
  c->followRedirects = false;
  c->keepAlive = false;
  common::ssl::BuildDialFuncWithContext(*c, 90);
  return c;
}

// The agent's path: a test client per request, a request bound to a step context, the body read under a limit.
size_t agentLoop(const std::string& url, int n) {
  size_t total = 0;
  for (int i = 0; i < n; i++) {
    auto client = buildTestClient();
    common::ssl::Request req;
    req.url = url;
    req.headers = {{"User-Agent", "ostrel-bench"}};
    req.ctx = std::make_shared<common::utils::Context>();
    auto [resp, err] = client->Do(req, common::ssl::DoOptions{10 << 20});
    if (!err) total += resp.body.size();
  }
  return total;
}

std::string benchURL;

void BM_PlainLibcurl(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plainLoop(benchURL, 1));
}
BENCHMARK(BM_PlainLibcurl)->Unit(benchmark::kMicrosecond);

void BM_TestClientPath(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agentLoop(benchURL, 1));
}
BENCHMARK(BM_TestClientPath)->Unit(benchmark::kMicrosecond);

void BM_BuildTestClient(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(buildTestClient());
}
BENCHMARK(BM_BuildTestClient)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  common::ssl::ConfigureRootCA("", true);  // once, as start-up does
  Nginx nginx;
  benchURL = "http://127.0.0.1:" + std::to_string(nginx.port) + "/";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  const int n = 2000;
  plainLoop(benchURL, 50), agentLoop(benchURL, 50);  // warm up
  // Interleaved in rounds of 100, so that drifting load on the machine weighs on both alike.
  double agent = 0, plain = 0;
  size_t a = 0, p = 0;
  for (int round = 0; round < n / 100; round++) {
    double t0 = cpuSeconds();
    a += agentLoop(benchURL, 100);
    double t1 = cpuSeconds();
    p += plainLoop(benchURL, 100);
    double t2 = cpuSeconds();
    agent += t1 - t0;
    plain += t2 - t1;
  }
  std::printf("%d GETs, fresh connection each: test-client path %.1f us CPU/GET, plain libcurl %.1f us CPU/GET, "
              "ratio %.3f (target <= 1.15) [%zu/%zu bytes]\n",
              n, agent / n * 1e6, plain / n * 1e6, agent / plain, a, p);
  const int builds = 20000;
  double b0 = cpuSeconds();
  for (int i = 0; i < builds; i++) benchmark::DoNotOptimize(buildTestClient());
  double b1 = cpuSeconds();
  std::printf("building one test client: %.2f us CPU (target < 50)\n", (b1 - b0) / builds * 1e6);
  benchmark::Shutdown();
  curl_global_cleanup();
}
