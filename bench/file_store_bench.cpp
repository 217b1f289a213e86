// The file store with a 100 MiB stored file in a real S3-compatible store (s3rver) on loopback:
//   - first GetFile: streamed into the disk cache; peak RSS growth (target < 16 MiB) and throughput,
//     against a plain libcurl download of the same object into a file measured in the same run;
//   - second GetFile: served from disk; object-store GETs counted at the server (target 0);
//   - 8 concurrent GetFile calls for one uncached digest: GETs counted at the server (target 1).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/file_store/file_store.h"

#include "support/s3rver.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kBucket = "tessvale-file-cabinet-local";
constexpr const char* kKey = "org-1/big";
constexpr uint64_t kSize = 100ull * 1024 * 1024;

// Peak and current resident set size of this process, in KiB (/proc/self/status).
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// Resets the peak RSS to the current RSS (Linux clear_refs "5").
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Peer {
  std::unique_ptr<testsupport::S3rver> s3;
  std::string error;
};

Peer& peer() {
  static Peer p = [] {
    Peer made;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (!testsupport::S3rver::Installed()) {
      made.error = "s3rver is not installed: run tools/setup.sh";
      return made;
    }
    made.s3 = std::make_unique<testsupport::S3rver>(std::vector<std::string>{kBucket});
    bool stored = made.s3->PutStream(kBucket, kKey, kSize, [](uint64_t offset, char* buf, size_t len) {
      for (size_t i = 0; i < len; ++i) buf[i] = static_cast<char>((offset + i) * 131 % 251);
    });
    if (!stored) made.error = "could not store the 100 MiB object";
    made.s3->WaitServed(kKey, 1, 10s);
    ::setenv("AWS_ENDPOINT_URL_S3", made.s3->Endpoint().c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    return made;
  }();
  return p;
}

// A digest no earlier run has cached.
std::string freshDigest() {
  static std::atomic<int> n{0};
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", 0xf00000 + n++);
  return buf;
}

size_t servedAfterSettling(const testsupport::S3rver& s3, size_t atLeast) {
  size_t n = s3.WaitServed(kKey, atLeast, 10s);
  std::this_thread::sleep_for(300ms);  // a late log line of an extra request would show up by now
  return std::max(n, s3.Served(kKey));
}

void BM_FirstGetFile100MiB(benchmark::State& state) {
  Peer& p = peer();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  double worstGrowthMiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir cache;
    auto store = ostrel::NewDiskCachedS3Store(cache.path().string(), 1, true, "http://127.0.0.1:1");
    std::string digest = freshDigest();
    resetPeakRss();
    long before = statusKiB("VmRSS:");
    state.ResumeTiming();
    auto [file, err] = store->GetFile("files/" + std::string(kKey), digest, true);
    state.PauseTiming();
    long peak = statusKiB("VmHWM:");
    if (err || std::filesystem::file_size(cache.File(digest)) != kSize) {
      state.SkipWithError(("GetFile failed: " + err.text).c_str());
      break;
    }
    worstGrowthMiB = std::max(worstGrowthMiB, static_cast<double>(peak - before) / 1024.0);
    file.Close();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_growth_MiB"] = worstGrowthMiB;
  state.counters["target_MiB"] = 16;
}
BENCHMARK(BM_FirstGetFile100MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t toFile(char* data, size_t size, size_t n, void* f) { return std::fwrite(data, size, n, static_cast<FILE*>(f)); }

// The peer: the same object downloaded by a bare libcurl transfer into a file.
void BM_PlainCurlDownload100MiB(benchmark::State& state) {
  Peer& p = peer();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  testsupport::TempDir dir;
  std::string url = p.s3->Endpoint() + "/" + kBucket + "/" + kKey;
  for (auto _ : state) {
    FILE* f = std::fopen(dir.File("object").c_str(), "wb");
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, toFile);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, f);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    std::fclose(f);
    if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_PlainCurlDownload100MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecondGetFileFromDisk(benchmark::State& state) {
  Peer& p = peer();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  testsupport::TempDir cache;
  auto store = ostrel::NewDiskCachedS3Store(cache.path().string(), 1, true, "http://127.0.0.1:1");
  std::string digest = freshDigest();
  size_t before = p.s3->Served(kKey);
  if (store->GetFile("files/" + std::string(kKey), digest, true).err) return state.SkipWithError("first GetFile");
  size_t afterFirst = servedAfterSettling(*p.s3, before + 1);
  for (auto _ : state) {
    auto [file, err] = store->GetFile("files/" + std::string(kKey), digest, true);
    if (err) state.SkipWithError(err.text.c_str());
  }
  state.counters["object_store_gets"] = static_cast<double>(servedAfterSettling(*p.s3, afterFirst) - afterFirst);
  state.counters["target_gets"] = 0;
}
BENCHMARK(BM_SecondGetFileFromDisk)->Unit(benchmark::kMicrosecond);

void BM_EightConcurrentFillsOneDigest(benchmark::State& state) {
  Peer& p = peer();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  double worstGets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir cache;
    auto store = ostrel::NewDiskCachedS3Store(cache.path().string(), 1, true, "http://127.0.0.1:1");
    std::string digest = freshDigest();
    size_t before = servedAfterSettling(*p.s3, 0);
    std::atomic<int> failures{0};
    state.ResumeTiming();
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
          auto [file, err] = store->GetFile("files/" + std::string(kKey), digest, true);
          if (err || std::filesystem::file_size(cache.File(digest)) != kSize) ++failures;
        });
      }
    }
    state.PauseTiming();
    if (failures > 0) state.SkipWithError("a concurrent GetFile failed");
    worstGets = std::max(worstGets, static_cast<double>(servedAfterSettling(*p.s3, before + 1) - before));
    store.reset();
    state.ResumeTiming();
  }
  state.counters["object_store_gets"] = worstGets;
  state.counters["target_gets"] = 1;
}
BENCHMARK(BM_EightConcurrentFillsOneDigest)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
