#pragma once
// What the agent counts for its operators' monitoring: one process-wide set of relaxed atomic counters
// and histograms, updated from the step, fetch, batch and upload paths without a lock, and read by the
// metrics server at each scrape. Counting is always on; it costs a few uncontended increments per step
// whether or not a metrics address is configured.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "ostrel/metrics/histogram.h"

namespace ostrel {

// How a step ended. A step counts as a success whenever the target answered, whatever the status: the
// service judges the answer, the agent only whether it got one.
enum class StepOutcome { Success, NetworkFailure, TlsFailure, Timeout, FileError };
inline constexpr size_t kStepOutcomes = 5;
// The protocol the target answered with; None when no answer came.
enum class StepProtocol { Http10, Http11, Http2, None };
inline constexpr size_t kStepProtocols = 4;
// The phases of a step's timing trace.
enum class TracePhase { Dns, Connect, Tls, FirstByte, Total };
inline constexpr size_t kTracePhases = 5;
// How a work fetch ended: Malformed is a JSON reply the agent could not read as a batch, Refused a reply
// it did not read at all (not JSON, broken off), TooLarge one above the size it reads (its items are lost).
enum class FetchResult { Success, Failure, Malformed, Refused, TooLarge };
inline constexpr size_t kFetchResults = 5;
// One try of an upload to the service: a reply below 400, a 4xx, a 5xx, or no reply at all.
enum class UploadResult { Success, Refused, ServerError, NoReply };
inline constexpr size_t kUploadResults = 4;

// The label values of each kind, as the exposition writes them.
std::string_view LabelOf(StepOutcome v);
std::string_view LabelOf(StepProtocol v);
std::string_view LabelOf(TracePhase v);
std::string_view LabelOf(FetchResult v);
std::string_view LabelOf(UploadResult v);

class AgentMetrics {
 public:
  void CountStep(StepOutcome outcome, StepProtocol protocol) {
    bump(steps[index(outcome)][index(protocol)]);
  }
  void ObservePhase(TracePhase phase, std::chrono::nanoseconds d) { phases[index(phase)].Observe(d); }
  // A fetch that succeeded also marks the moment for the readiness probe.
  void CountFetch(FetchResult result);
  void CountBatched(uint64_t items) { batched.fetch_add(items, std::memory_order_relaxed); }
  void CountUpload(UploadResult result) { bump(uploads[index(result)]); }
  void CountUploadRetry() { bump(uploadRetries); }
  void CountSpooled() { bump(spooled); }
  void CountDroppedResults(uint64_t results) { droppedResults.fetch_add(results, std::memory_order_relaxed); }

  // --- Reading, for the exposition and the probes ---
  uint64_t Steps(StepOutcome o, StepProtocol p) const { return load(steps[index(o)][index(p)]); }
  LatencyHistogram::Snapshot Phase(TracePhase p) const { return phases[index(p)].Read(); }
  uint64_t Fetches(FetchResult r) const { return load(fetches[index(r)]); }
  uint64_t Batched() const { return load(batched); }
  uint64_t Uploads(UploadResult r) const { return load(uploads[index(r)]); }
  uint64_t UploadRetries() const { return load(uploadRetries); }
  uint64_t Spooled() const { return load(spooled); }
  uint64_t DroppedResults() const { return load(droppedResults); }
  // When the last fetch succeeded (steady clock); nothing before the first one.
  bool LastFetchSuccess(std::chrono::steady_clock::time_point& at) const;

 private:
  template <class E>
  static constexpr size_t index(E e) {
    return static_cast<size_t>(e);
  }
  static void bump(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
  static uint64_t load(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }

  std::array<std::array<std::atomic<uint64_t>, kStepProtocols>, kStepOutcomes> steps{};
  std::array<LatencyHistogram, kTracePhases> phases{};
  std::array<std::atomic<uint64_t>, kFetchResults> fetches{};
  std::atomic<uint64_t> batched{0};
  std::array<std::atomic<uint64_t>, kUploadResults> uploads{};
  std::atomic<uint64_t> uploadRetries{0};
  std::atomic<uint64_t> spooled{0};
  std::atomic<uint64_t> droppedResults{0};  // results dropped because neither the disk nor memory could keep them
  std::atomic<int64_t> lastFetchSuccessNanos{0};  // steady clock since its epoch; 0: none yet
};

// The agent's one set of metrics, alive for the whole process (constant-initialised, never destroyed
// before the threads that count into it).
AgentMetrics& Metrics();

}  // namespace ostrel
