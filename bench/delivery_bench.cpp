// Upload body cost: encoding a batch of 10 result items as one JSON array and gzip-compressing it,
// against gzip alone of the same JSON bytes. The encoder should add little on top of the compressor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "common/utils/json.h"
#include "rounds.h"
#include "ostrel/upload/upload_request.h"

namespace {

using common::utils::Value;

// Words drawn from a small vocabulary: compresses like real text, not like a run of one byte.
std::string textBody(size_t size) {
  static const char* words[] = {"request", "response", "latency", "header", "status", "value", "<tag>",
                                "token",   "a&b",      "json",    "body",   "retry",  "\"quoted\"", "line\n"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, std::size(words) - 1);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += words[pick(rng)];
    out += ' ';
  }
  out.resize(size);
  return out;
}

Value resultItem(int n, const std::string& body) {
  Value request = {{"method", "POST"},
                   {"url", "https://api.example.invalid/v1/orders/" + std::to_string(n)},
                   {"headers", {{"Content-Type", {"application/json"}}, {"Accept", {"*/*"}}}},
                   {"body", R"({"order":)" + std::to_string(n) + R"(,"items":[1,2,3]})"}};
  Value response = {{"status", "200 OK"},
                    {"statusCode", 200.0},
                    {"headers", {{"Content-Type", {"text/plain"}}, {"Date", {"Tue, 15 Dec 2026 05:00:00 GMT"}}}},
                    {"body", body},
                    {"timings", {{"dns", 0.0012}, {"connect", 0.0031}, {"tls", 0.0123}, {"firstByte", 0.0457}}}};
  return {{"request", request},
          {"response", response},
          {"note", ""},
          {"id", "5f0c2a1e-9c4b-4f7a-8d1e-" + std::to_string(100000000000 + n)},
          {"step", static_cast<double>(n)}};
}

const std::vector<Value>& batch() {
  static const std::vector<Value> items = [] {
    std::vector<Value> v;
    for (int n = 0; n < 9; ++n) v.push_back(resultItem(n, R"({"ok":true,"n":)" + std::to_string(n) + "}"));
    v.push_back(resultItem(9, textBody(1 << 20)));
    return v;
  }();
  return items;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double encodeAndGzip = 0, gzipAlone = 0, encodeAlone = 0;

// The three measured in alternating rounds on this thread's CPU clock, so that a busy spell on a shared
// machine falls on each of them; each figure is the median of its rounds.
void BM_EncodeAndGzipVsGzip(benchmark::State& state) {
  const std::string json = common::utils::EncodeJson(Value(batch())).value;
  std::vector<double> both, gz, enc;
  auto time = [](std::vector<double>& into, auto&& f) {
    const double c0 = threadCpuSeconds();
    f();
    into.push_back(threadCpuSeconds() - c0);
  };
  for (auto _ : state) {
    for (int round = 0; round < 30; ++round) {
      time(both, [&] {
        auto [body, err] = ostrel::EncodeBatch(batch());
        benchmark::DoNotOptimize(body);
      });
      time(gz, [&] {
        auto [body, err] = ostrel::Gzip(json);
        benchmark::DoNotOptimize(body);
      });
      // Not part of the ratio: how much of the difference is the encoder itself.
      time(enc, [&] {
        std::string out;
        out.reserve(common::utils::JsonSizeHint(batch()[9]));
        benchmark::DoNotOptimize(common::utils::EncodeJson(batch()[9], out));
        benchmark::DoNotOptimize(out);
      });
    }
  }
  encodeAndGzip = bench::Median(both);
  gzipAlone = bench::Median(gz);
  encodeAlone = bench::Median(enc);
  state.counters["encode_gzip_ms"] = encodeAndGzip * 1e3;
  state.counters["gzip_ms"] = gzipAlone * 1e3;
  state.counters["encode_big_item_ms"] = encodeAlone * 1e3;
  state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_EncodeAndGzipVsGzip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (gzipAlone > 0) {
    std::printf("ratio encode+gzip / gzip alone: %.3f (CPU, median of 30 rounds; target <= 1.3)\n",
                encodeAndGzip / gzipAlone);
  }
  benchmark::Shutdown();
  return 0;
}
