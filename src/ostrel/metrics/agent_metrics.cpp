/*
 * Holds the process-wide counter set, turns its enum values into label text and keeps the time of
 * the last successful fetch. CountFetch stores that time as one atomic integer and
 * LastFetchSuccess turns it back into a time point, so neither side needs a lock.
 */
#include "ostrel/metrics/agent_metrics.h"

namespace ostrel {

namespace {

// constinit makes the compiler reject any initialiser that needs run-time work, so code that
// counts during static initialisation already finds zeroed counters.
constinit AgentMetrics processMetrics;

}  // namespace

AgentMetrics& Metrics() { return processMetrics; }

std::string_view LabelOf(StepOutcome v) {
  switch (v) {
    case StepOutcome::Success: return "success";
    case StepOutcome::NetworkFailure: return "network_failure";
    case StepOutcome::TlsFailure: return "tls_failure";
    case StepOutcome::Timeout: return "timeout";
    case StepOutcome::FileError: return "file_error";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new enumerator lacks its label.
  return "unknown";
}

std::string_view LabelOf(StepProtocol v) {
  switch (v) {
    case StepProtocol::Http10: return "http/1.0";
    case StepProtocol::Http11: return "http/1.1";
    case StepProtocol::Http2: return "http/2";
    case StepProtocol::None: return "none";
  }
  return "unknown";
}

std::string_view LabelOf(TracePhase v) {
  switch (v) {
    case TracePhase::Dns: return "dns";
    case TracePhase::Connect: return "connect";
    case TracePhase::Tls: return "tls";
    case TracePhase::FirstByte: return "first_byte";
    case TracePhase::Total: return "total";
  }
  return "unknown";
}

std::string_view LabelOf(FetchResult v) {
  switch (v) {
    case FetchResult::Success: return "success";
    case FetchResult::Failure: return "failure";
    case FetchResult::Malformed: return "malformed";
    case FetchResult::Refused: return "refused";
    case FetchResult::TooLarge: return "too_large";
  }
  return "unknown";
}

std::string_view LabelOf(UploadResult v) {
  switch (v) {
    case UploadResult::Success: return "success";
    case UploadResult::Refused: return "refused";
    case UploadResult::ServerError: return "server_error";
    case UploadResult::NoReply: return "no_reply";
  }
  return "unknown";
}

void AgentMetrics::CountFetch(FetchResult result) {
  bump(fetches[index(result)]);
  if (result == FetchResult::Success) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    // Zero is reserved for "no success yet", so a clock reading of exactly 0 is stored as 1, one
    // nanosecond late. Relaxed order is enough because no other data is published through this
    // value.
    lastFetchSuccessNanos.store(now == 0 ? 1 : now, std::memory_order_relaxed);
  }
}

bool AgentMetrics::LastFetchSuccess(std::chrono::steady_clock::time_point& at) const {
  const int64_t ns = lastFetchSuccessNanos.load(std::memory_order_relaxed);
  // `at` is left untouched here, so callers must test the result before using it.
  if (ns == 0) return false;
  at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
  return true;
}

}  // namespace ostrel
