// The wire encoder against nlohmann::json::dump on the same values: a result item carrying a 5 MiB text
// body, and ten small result items. Prints the time ratio encoder/dump for each (target: <= 1.0). Also
// the reply reader against the reader it replaced, on fetch replies (target: <= 1.0).
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "common/utils/json.h"

using common::utils::Value;

namespace {

// Only `id` and `step` depend on n. Adding n to 100000000000 keeps the tail of the id at twelve
// digits (n = 7 gives 100000000007), so the small items stay nearly equal in size. Every number is
// given as a double.
Value smallItem(int n) {
  Value item = Value::object();
  item["id"] = "5f0c4b1e-8a7d-4c3b-9e2f-" + std::to_string(100000000000 + n);
  item["step"] = static_cast<double>(n);
  item["note"] = "";
  // The inner braces around a single string make a one-element array, so each header name maps to
  // a list of values. The body holds quotes that JSON must escape.
  item["request"] = {{"method", "POST"}, {"url", "https://api.example.test/v1/items?page=2&sort=asc"},
                     {"headers", {{"Content-Type", {"application/json"}}, {"Accept", {"*/*"}}}},
                     {"body", "{\"name\":\"widget <b>&</b>\",\"count\":3}"}};
  item["response"] = {{"status", 201.0}, {"reason", "201 Created"}, {"body", "{\"ok\":true}"},
                      {"timestamp", 1765779000.123456}, {"response_time", 0.043125},
                      {"headers", {{"Content-Type", {"application/json"}}, {"Date", {"Mon, 15 Dec 2026 05:00:00 GMT"}}}},
                      {"size_bytes", 11.0}};
  return item;
}

Value bigItem() {
  Value item = smallItem(1);
  std::string body;
  body.reserve(5 << 20);
  // One line is 78 bytes, so the loop stops after 67216 copies at 5242848 bytes, 32 short of 5
  // MiB. The body therefore never outgrows the reserved space.
  const std::string line = "lorem ipsum dolor sit amet, consectetur adipiscing elit <tag> & \"quoted\" text\n";
  while (body.size() + line.size() <= (5u << 20)) body += line;
  item["response"]["body"] = body;
  return item;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time, so that other load on the machine does not skew the ratio.
template <class F>
double secondsPerRun(F&& f, int runs) {
  // The result is a mean that includes the loop itself; `runs` must be above zero because it is
  // the divisor.
  double start = cpuSeconds();
  for (int i = 0; i < runs; ++i) f();
  return (cpuSeconds() - start) / runs;
}

void compare(const char* name, const Value& v, int runs) {
  // Adding up the result sizes and printing a digit of the sum keeps the compiler from dropping
  // the measured work.
  size_t sink = 0;
  auto enc = [&] { sink += common::utils::EncodeJson(v).value.size(); };
  auto dump = [&] { sink += v.dump().size(); };
  enc(), dump();  // warm up
  // The two are timed one after the other, encoder first. A ratio under 1 means the encoder is
  // cheaper: 6 ms against 8 ms prints 0.75.
  double e = secondsPerRun(enc, runs), d = secondsPerRun(dump, runs);
  std::printf("%s: wire encoder %.3f ms CPU, nlohmann dump %.3f ms CPU, ratio %.2f (target <= 1.0) [%zu]\n", name, e * 1e3,
              d * 1e3, e / d, sink % 10);
}

// The reply reader against the reader it replaced (a stream copy of the body, nlohmann's callback
// parser turning integers into doubles) on the same fetch reply text.
void compareReader(const char* name, const std::string& text, int runs) {
  size_t sink = 0;
  auto reader = [&] { sink += common::utils::ParseFirstJsonValue(text).value.size(); };
  auto previous = [&] {
    // The parser calls this for each event. Only scalar values arrive as `value`, and unsigned
    // integers count as integers too, so 201 becomes 201.0 while 0.043125 passes unchanged.
    // Returning true keeps the element.
    auto toDouble = [](int, Value::parse_event_t event, Value& parsed) {
      if (event == Value::parse_event_t::value && parsed.is_number_integer()) parsed = parsed.get<double>();
      return true;
    };
    // Built inside the lambda so that each timed run pays for copying the text.
    std::istringstream in(text);
    sink += Value::parse(in, toDouble).size();
  };
  reader(), previous();  // warm up
  double r = secondsPerRun(reader, runs), p = secondsPerRun(previous, runs);
  std::printf("%s: reply reader %.3f ms CPU, previous reader %.3f ms CPU, ratio %.2f (target <= 1.0) [%zu]\n", name,
              r * 1e3, p * 1e3, r / p, sink % 10);
}

void BM_EncodeBig(benchmark::State& state) {
  // Built before the loop, so the timing covers encoding alone.
  Value v = bigItem();
  for (auto _ : state) benchmark::DoNotOptimize(common::utils::EncodeJson(v));
}
BENCHMARK(BM_EncodeBig)->Unit(benchmark::kMillisecond);

void BM_DumpBig(benchmark::State& state) {
  Value v = bigItem();
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
}
BENCHMARK(BM_DumpBig)->Unit(benchmark::kMillisecond);

void BM_EncodeSmall10(benchmark::State& state) {
  // One iteration encodes the whole array, so the reported time is for ten items, not one.
  Value v = Value::array();
  for (int i = 0; i < 10; ++i) v.push_back(smallItem(i));
  for (auto _ : state) benchmark::DoNotOptimize(common::utils::EncodeJson(v));
}
BENCHMARK(BM_EncodeSmall10)->Unit(benchmark::kMicrosecond);

void BM_DumpSmall10(benchmark::State& state) {
  Value v = Value::array();
  for (int i = 0; i < 10; ++i) v.push_back(smallItem(i));
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
}
BENCHMARK(BM_DumpSmall10)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // These comparisons run after the registered benchmarks, whatever filter the command line sets.
  Value big = bigItem();
  Value small = Value::array();
  for (int i = 0; i < 10; ++i) small.push_back(smallItem(i));
  compare("5 MiB text body", big, 20);
  compare("10 small result items", small, 2000);
  Value reply = {{"data", {{"items", Value::array()}}}};
  for (int i = 0; i < 100; ++i) reply["data"]["items"].push_back(smallItem(i));
  compareReader("fetch reply of 100 items", common::utils::EncodeJson(reply).value, 200);
  // `Value::array` forces a one-element list around a copy of `big`, the same shape as the reply
  // above.
  Value bigReply = {{"data", {{"items", Value::array({big})}}}};
  compareReader("fetch reply with a 5 MiB text", common::utils::EncodeJson(bigReply).value, 20);
  benchmark::Shutdown();
}
