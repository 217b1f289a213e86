// Upload body cost: encoding a batch of 10 result items as one JSON array and gzip-compressing it,
// against gzip alone of the same JSON bytes. The encoder should add little on top of the compressor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/utils/json.h"
#include "ostrel/local_batcher.h"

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

void BM_EncodeAndGzipBatch(benchmark::State& state) {
  for (auto _ : state) {
    auto [body, err] = ostrel::EncodeBatch(batch());
    if (err) state.SkipWithError(err.text.c_str());
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncodeAndGzipBatch)->Unit(benchmark::kMillisecond);

void BM_GzipOnly(benchmark::State& state) {
  const std::string json = common::utils::EncodeJson(Value(batch())).value;
  for (auto _ : state) {
    auto [gz, err] = ostrel::Gzip(json);
    if (err) state.SkipWithError(err.text.c_str());
    benchmark::DoNotOptimize(gz);
  }
  state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_GzipOnly)->Unit(benchmark::kMillisecond);

// Keeps the mean time per iteration of each benchmark to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        perIteration[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
        cpuPerIteration[r.run_name.function_name] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration, cpuPerIteration;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.perIteration;
  if (t.count("BM_EncodeAndGzipBatch") && t.count("BM_GzipOnly") && t.at("BM_GzipOnly") > 0) {
    const auto& c = reporter.cpuPerIteration;
    // CPU time is the steadier figure on a shared machine.
    std::printf("ratio encode+gzip / gzip alone: %.3f real, %.3f cpu (target <= 1.3)\n",
                t.at("BM_EncodeAndGzipBatch") / t.at("BM_GzipOnly"),
                c.at("BM_EncodeAndGzipBatch") / c.at("BM_GzipOnly"));
  }
  benchmark::Shutdown();
  return 0;
}
