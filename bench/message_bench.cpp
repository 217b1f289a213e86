// Message transformation under load:
//  - a 5 MiB text response through TransformLargeResponse against a plain memcpy of the same bytes
//    (target: transform time <= 2x memcpy; extra memory at most one copy of the kept body);
//  - a 50 MiB multipart request (one file part, a few fields) through TransformRequest
//    (target: >= 200 MB/s, memory independent of the file's size).
// Memory is measured by counting every operator new/delete of this process.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cabinet/file_worker.h"
#include "common/message/request.h"
#include "common/message/response.h"

namespace {

// Both counters are constant-initialised, so allocations made by other static initialisers before
// main can already use them. Memory a library takes straight from malloc is not counted.
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void noteAlloc(void* p) {
  if (p == nullptr) return;
  // fetch_add returns the old total, so the size is added once more to get the new one. The usable
  // size is counted rather than the requested one, because it can be read again from the pointer
  // when the block is freed.
  const int64_t now = liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = peakBytes.load();
  // Raises the peak to now unless another thread has stored a higher value; a failed exchange
  // reloads peak and the test is repeated.
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}
void noteFree(void* p) {
  // Has to run before the block is released, since its size is read from the live allocation.
  if (p != nullptr) liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

// Peak of live bytes above the level at the start of the measured section.
struct PeakScope {
  // The member is initialised before the constructor body, which then lowers the shared peak to
  // this level. As there is one peak for the process, scopes must follow one another and not
  // overlap.
  int64_t base = liveBytes.load();
  PeakScope() { peakBytes.store(base); }
  int64_t extra() const { return peakBytes.load() - base; }
};

double cpuSeconds() {
  timespec ts{};
  // Process CPU time sums all threads and leaves out time spent sleeping or waiting.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr size_t kResponseBytes = 5u << 20;
constexpr size_t kRequestBytes = 50u << 20;

std::string textBody(size_t size) {
  std::string body;
  body.reserve(size);
  const std::string line = "lorem ipsum dolor sit amet, consectetur adipiscing elit <tag> & \"quoted\" text\n";
  while (body.size() + line.size() <= size) body += line;
  // Whole lines rarely fill the size exactly; the rest is padded with x, so the body has precisely
  // the requested length.
  body.resize(size, 'x');
  return body;
}

common::ssl::Response textResponse(const std::string& body) {
  common::ssl::Response resp;
  resp.statusCode = 200;
  resp.status = "200 OK";
  // The header and bodySize both come from the body passed in, so the declared and actual lengths
  // agree.
  resp.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", std::to_string(body.size())}};
  resp.body = body;
  resp.bodySize = static_cast<int64_t>(body.size());
  return resp;
}

std::shared_ptr<const std::string> multipartBody() {
  std::string b;
  // The filling loop stops below kRequestBytes, so the spare 4096 bytes leave room for the closing
  // boundary without a reallocation. The body is returned shared so that requests can refer to it
  // without copying 50 MiB.
  b.reserve(kRequestBytes + 4096);
  for (int i = 0; i < 4; ++i) {
    b += "--BENCHB\r\nContent-Disposition: form-data; name=\"field" + std::to_string(i) + "\"\r\n\r\nvalue " +
         std::to_string(i) + "\r\n";
  }
  b += "--BENCHB\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"big.bin\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n";
  // File content with CR LF and dashes now and then, so the boundary scan has near-misses to reject.
  const std::string chunk = std::string(1000, 'F') + "\r\n--BENCHA" + std::string(20, 'G');
  while (b.size() + chunk.size() < kRequestBytes) b += chunk;
  // The leading CR LF belongs to the delimiter, not to the file content; the two trailing dashes
  // mark the end of the multipart body.
  b += "\r\n--BENCHB--\r\n";
  return std::make_shared<const std::string>(std::move(b));
}

void BM_Memcpy5MiB(benchmark::State& state) {
  const std::string src = textBody(kResponseBytes);
  std::vector<char> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // These two calls make the copied bytes count as used; otherwise the optimiser could drop the
    // copy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Memcpy5MiB);

void BM_TransformLargeResponse5MiB(benchmark::State& state) {
  const std::string body = textBody(kResponseBytes);
  for (auto _ : state) {
    // The transform gets a pointer to a modifiable response, so each iteration receives a new one,
    // and the 5 MiB copy that makes it stays out of the timing.
    state.PauseTiming();
    auto resp = textResponse(body);
    state.ResumeTiming();
    // The shift binds tighter than the or, so the last argument is 5242880 + 1 = 5242881, one more
    // than the body's size.
    auto m = common::message::TransformLargeResponse(&resp, 1, 2, "TLS v1.3", 5 << 20 | 1);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_TransformLargeResponse5MiB);

void BM_TransformRequestMultipart50MiB(benchmark::State& state) {
  auto body = multipartBody();
  auto worker = cabinet::NewFileWorker("ostrel", "");
  for (auto _ : state) {
    common::ssl::Request req;
    req.method = "POST";
    req.url = "http://bench.invalid/upload";
    req.headers = {{"Content-Type", "multipart/form-data; boundary=BENCHB"}};
    // Only the shared pointer is copied, so building the request inside the timed loop costs
    // little beside the transform.
    req.body = body;
    auto m = common::message::TransformRequest(req, "", "", 1, "b", "o", worker.get());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body->size()));
}
BENCHMARK(BM_TransformRequestMultipart50MiB)->Unit(benchmark::kMillisecond);

// The ratios, measured on CPU time in one run so that other load on the machine does not skew them.
void printRatios() {
  const std::string body = textBody(kResponseBytes);
  constexpr int kRuns = 20;
  std::vector<common::ssl::Response> responses;
  // The responses are all built before either clock starts, so their copies enter neither the
  // timing nor the peak.
  for (int i = 0; i < kRuns; ++i) responses.push_back(textResponse(body));
  std::vector<char> dst(body.size());
  double start = cpuSeconds();
  for (int i = 0; i < kRuns; ++i) {
    std::memcpy(dst.data(), body.data(), body.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  const double copy = (cpuSeconds() - start) / kRuns;
  int64_t respExtra = 0;
  start = cpuSeconds();
  for (int i = 0; i < kRuns; ++i) {
    PeakScope peak;
    auto m = common::message::TransformLargeResponse(&responses[static_cast<size_t>(i)], 1, 2, "TLS v1.3",
                                                     5 << 20 | 1);
    benchmark::DoNotOptimize(m);
    // Read while m is still alive, so the extra memory includes the result itself as well as
    // temporary buffers. The largest of the runs is kept.
    respExtra = std::max(respExtra, peak.extra());
  }
  const double transform = (cpuSeconds() - start) / kRuns;
  // With 1.2 ms against 0.8 ms the ratio is 1.50; a peak of 5242880 bytes above the base is 5.00
  // MiB, or 1.00 copies.
  std::printf("5 MiB text response: transform %.3f ms, memcpy %.3f ms, ratio %.2f (target <= 2); "
              "peak extra memory %.2f MiB = %.2f copies of the body (target <= 1)\n",
              transform * 1e3, copy * 1e3, transform / copy, static_cast<double>(respExtra) / (1 << 20),
              static_cast<double>(respExtra) / static_cast<double>(body.size()));

  auto mp = multipartBody();
  auto worker = cabinet::NewFileWorker("ostrel", "");
  constexpr int kReqRuns = 5;
  int64_t reqExtra = 0;
  start = cpuSeconds();
  for (int i = 0; i < kReqRuns; ++i) {
    common::ssl::Request req;
    req.method = "POST";
    req.url = "http://bench.invalid/upload";
    req.headers = {{"Content-Type", "multipart/form-data; boundary=BENCHB"}};
    req.body = mp;
    // Opened after the request is filled in, so the request's own strings and headers belong to
    // the base level.
    PeakScope peak;
    auto m = common::message::TransformRequest(req, "", "", 1, "b", "o", worker.get());
    benchmark::DoNotOptimize(m);
    reqExtra = std::max(reqExtra, peak.extra());
    // Guards against a fast figure from a transform that missed the file part: nearly all of the
    // roughly 52.4 million bytes belong to it. The peak is already recorded, so this lookup cannot
    // affect it.
    if (i == 0 && m["files"][0]["content_length"].get<double>() < 4e7) std::printf("unexpected file size\n");
  }
  const double reqSeconds = (cpuSeconds() - start) / kReqRuns;
  // The speed uses decimal megabytes: about 52.4 MB in 0.25 s is some 210 MB/s.
  std::printf("50 MiB multipart request: %.1f MB/s (target >= 200); peak extra memory %.1f KiB for a %.0f MiB "
              "body (constant: the file part is counted, not kept)\n",
              static_cast<double>(mp->size()) / reqSeconds / 1e6, static_cast<double>(reqExtra) / 1024,
              static_cast<double>(mp->size()) / (1 << 20));
}

}  // namespace

// The replacement operators below pair malloc with free on purpose; the compiler sees only the new/free
// mismatch at inlined call sites.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  // malloc(0) may return null, whereas operator new must return a usable pointer even for size 0,
  // so one byte is requested instead.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
// Forwards to the single-object form, which does the counting, so an array is counted once.
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  // A failed allocation arrives here as null; noteAlloc ignores it and the caller receives the
  // null.
  noteAlloc(p);
  return p;
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
  noteFree(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size passed in is not needed, as noteFree reads it from the block; this keeps sized and
// unsized deletes in step with what was added.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the registered benchmarks whatever filter was given, so the target figures are
  // printed each time.
  printRatios();
  return 0;
}
