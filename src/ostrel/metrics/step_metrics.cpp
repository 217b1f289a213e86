/*
 * Turns one finished step into metrics. RecordStep counts the step under one outcome and one
 * protocol, then reads Unix times from the step's JSON and observes a duration for each phase that
 * has both ends. Absent or unusable times pass through the helpers as empty optionals, so a
 * partial trace loses only the phases it lacks while the step itself is still counted. Nothing is
 * kept here between calls except an empty placeholder value; all results go into the AgentMetrics
 * passed in.
 */
#include "ostrel/metrics/step_metrics.h"

#include <cmath>
#include <optional>

namespace ostrel {

using common::utils::Value;

namespace {

std::optional<double> secondsAt(const Value& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // Zero marks a check that never ran.
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

// Seconds become whole nanoseconds by rounding: from 100.25 to 100.75 is observed as 500000000 ns.
void observe(AgentMetrics& into, TracePhase phase, std::optional<double> from, std::optional<double> to) {
  if (!from || !to) return;
  into.ObservePhase(phase, std::chrono::nanoseconds(std::llround((*to - *from) * 1e9)));
}

// The placeholder is static so that the reference returned for an absent key stays valid after the
// call.
const Value& member(const Value& obj, const char* key) {
  static const Value none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

}  // namespace

StepOutcome StepOutcomeOf(const common::ssl::Response* resp, std::string_view errorKind, bool fileError) {
  if (resp) return StepOutcome::Success;
  // Tested before the error kind, so a file error wins whatever kind came with it.
  if (fileError) return StepOutcome::FileError;
  if (errorKind == "timeout") return StepOutcome::Timeout;
  if (errorKind == "ssl") return StepOutcome::TlsFailure;
  return StepOutcome::NetworkFailure;  // no answer from the target: connect, DNS, protocol or URL failures
}

StepProtocol StepProtocolOf(const common::ssl::Response* resp) {
  if (!resp) return StepProtocol::None;
  if (resp->proto == "HTTP/2.0" || resp->proto == "HTTP/2") return StepProtocol::Http2;
  if (resp->proto == "HTTP/1.0") return StepProtocol::Http10;
  // Any other protocol text, even an empty one, counts as HTTP/1.1.
  return StepProtocol::Http11;
}

void RecordStep(AgentMetrics& into, const Value& meta, const common::ssl::Response* resp, std::string_view errorKind,
                bool fileError) {
  into.CountStep(StepOutcomeOf(resp, errorKind, fileError), StepProtocolOf(resp));
  const Value& dns = member(meta, "dns_info");
  const Value& conn = member(meta, "conn_info");
  observe(into, TracePhase::Dns, secondsAt(dns, "start_ts"), secondsAt(dns, "done_ts"));
  observe(into, TracePhase::Connect, secondsAt(conn, "dial_start_ts"), secondsAt(conn, "dial_end_ts"));
  if (member(conn, "tls_version_used").is_string())
    observe(into, TracePhase::Tls, secondsAt(conn, "dial_end_ts"), secondsAt(conn, "get_conn_end_ts"));
  // Shared by the two phases below: without this time neither is observed.
  const auto start = secondsAt(conn, "get_conn_start_ts");
  observe(into, TracePhase::FirstByte, start, secondsAt(conn, "first_response_byte_ts"));
  observe(into, TracePhase::Total, start, secondsAt(conn, "conn_end_ts"));
}

}  // namespace ostrel
