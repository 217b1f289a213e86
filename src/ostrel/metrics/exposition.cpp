/*
 * Builds the metrics text by appending to one string: Family writes the header lines, then Sample
 * and Histogram add value lines that all begin with sampleHead. The writer does not check order,
 * so the caller must keep each family's samples directly after its header.
 */
#include "ostrel/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace ostrel {

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string FormatSampleValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a format argument, to_chars gives the shortest text that reads back as the same
  // double, whatever the locale: 0.0025 stays "0.0025", while 100000 becomes the shorter "1e+05".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

void ExpositionWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  for (char c : help) {  // help texts escape backslash and line feed only
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void ExpositionWriter::sampleHead(std::string_view name, const MetricLabels& labels, std::string_view extraName,
                                  std::string_view extraValue) {
  out += name;
  if (!labels.empty() || !extraName.empty()) {
    out += '{';
    bool first = true;
    auto add = [&](std::string_view k, std::string_view v) {
      if (!first) out += ',';
      first = false;
      out += k;
      out += "=\"";
      out += EscapeLabelValue(v);
      out += '"';
    };
    for (const auto& [k, v] : labels) add(k, v);
    // The extra label, `le` for buckets, comes last; with no labels at all the braces are left
    // out.
    if (!extraName.empty()) add(extraName, extraValue);
    out += '}';
  }
  out += ' ';
}

void ExpositionWriter::Sample(std::string_view name, const MetricLabels& labels, double value) {
  sampleHead(name, labels);
  out += FormatSampleValue(value);
  out += '\n';
}

// Counters have their own overload because a double cannot hold every integer above 2^53.
void ExpositionWriter::Sample(std::string_view name, const MetricLabels& labels, uint64_t value) {
  sampleHead(name, labels);
  out += std::to_string(value);
  out += '\n';
}

void ExpositionWriter::Histogram(std::string_view name, const MetricLabels& labels,
                                 const LatencyHistogram::Snapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  // Runs one step past the finite bounds to take in the +Inf slot. Counts of 2, 0 and 3 are
  // written as 2, 2 and 5.
  for (size_t i = 0; i <= LatencyHistogram::kBuckets; ++i) {
    cumulative += h.counts[i];
    const std::string le = i < LatencyHistogram::kBuckets ? FormatSampleValue(kLatencyBuckets[i]) : "+Inf";
    sampleHead(bucket, labels, "le", le);
    out += std::to_string(cumulative);
    out += '\n';
  }
  // The sum is kept in nanoseconds and written in seconds: 2500000000 becomes 2.5.
  Sample(std::string(name) + "_sum", labels, static_cast<double>(h.sumNanos) / 1e9);
  Sample(std::string(name) + "_count", labels, cumulative);
}

}  // namespace ostrel
