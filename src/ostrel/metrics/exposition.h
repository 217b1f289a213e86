#pragma once
// The Prometheus text exposition format, version 0.0.4: "# HELP" and "# TYPE" once per family, then one
// line per sample, label values escaped. Written by hand: the C++ client library Debian ships takes a
// mutex on every histogram observation and brings its own web server, while the agent only needs this
// small encoder over its own lock-free counters and already serves HTTP with cpp-httplib.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/metrics/histogram.h"

namespace ostrel {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

using MetricLabels = std::vector<std::pair<std::string_view, std::string_view>>;

class ExpositionWriter {
 public:
  // Starts a family: `type` is "counter", "gauge" or "histogram". Each family is written once, with all
  // its samples right after it.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const MetricLabels& labels, double value);
  void Sample(std::string_view name, const MetricLabels& labels, uint64_t value);
  // The _bucket (cumulative, le="..." after `labels`), _sum (seconds) and _count lines of one histogram.
  void Histogram(std::string_view name, const MetricLabels& labels, const LatencyHistogram::Snapshot& h);

  const std::string& Text() const { return out; }

 private:
  void sampleHead(std::string_view name, const MetricLabels& labels, std::string_view extraName = {},
                  std::string_view extraValue = {});
  std::string out;
};

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view v);
// A sample value: integers without a fraction, others in their shortest exact form, "+Inf", "-Inf", "NaN".
std::string FormatSampleValue(double v);

}  // namespace ostrel
