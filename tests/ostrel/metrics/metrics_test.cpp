// The metrics component's pieces on their own: histogram buckets, the text encoder, the metrics address,
// /proc parsing and what a finished step counts.
#include <gtest/gtest.h>

#include <regex>

#include "ostrel/metrics/exposition.h"
#include "ostrel/metrics/listen_address.h"
#include "ostrel/metrics/process_stats.h"
#include "ostrel/metrics/step_metrics.h"

using namespace std::chrono_literals;
using namespace ostrel;
using common::utils::Value;

namespace {

// The cumulative count of the bucket `le` in the exposition of `h`.
uint64_t bucketCount(const LatencyHistogram& h, const std::string& le) {
  // The count is read back from the rendered text, so a test that uses this helper checks the
  // histogram and the writer together.
  ExpositionWriter w;
  w.Histogram("h", {}, h.Read());
  std::smatch m;
  const std::string& text = w.Text();
  // The dot and the plus sign are special in a regex, so they are escaped first: "+Inf" becomes
  // "\+Inf" and "0.5" becomes "0\.5".
  const std::regex line("h_bucket\\{le=\"" + std::regex_replace(le, std::regex("[.+]"), "\\$&") + "\"\\} ([0-9]+)\n");
  if (!std::regex_search(text, m, line)) ADD_FAILURE() << "no bucket " << le << " in\n" << text;
  // ADD_FAILURE does not leave the function. After a failed search the match is empty, so 0 is
  // returned in place of reading a group that is not there.
  return m.empty() ? 0 : std::stoull(m[1]);
}

}  // namespace

TEST(LatencyHistogram, BoundsAreInclusiveAndTheRestGoesToInf) {
  // The pairs around a bound differ by one nanosecond: 1 ms still counts in 0.001, while 1 ms and
  // 1 ns first counts in 0.0025. Past 60 s only +Inf is left.
  struct Case {
    std::chrono::nanoseconds d;
    const char* firstBucket;  // the smallest le that counts it
  } cases[] = {
      {0ns, "0.001"},          {1ms, "0.001"},       {1ms + 1ns, "0.0025"}, {2500us, "0.0025"},
      {999ms, "1"},            {60s, "60"},          {60s + 1ns, "+Inf"},   {3600s, "+Inf"},
  };
  const char* bounds[] = {"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                          "0.5",   "1",      "2.5",   "5",    "10",    "30",   "60",  "+Inf"};
  for (const auto& c : cases) {
    LatencyHistogram h;
    h.Observe(c.d);
    bool reached = false;
    // Buckets are cumulative, so from the first one that counts the observation all later ones
    // show it too. For 999 ms, the buckets up to 0.5 read 0 and those from 1 to +Inf read 1.
    for (const char* le : bounds) {
      reached = reached || std::string(le) == c.firstBucket;
      EXPECT_EQ(bucketCount(h, le), reached ? 1u : 0u) << c.d.count() << "ns in le=" << le;
    }
  }
}

TEST(LatencyHistogram, SumCountAndNegativeDurations) {
  LatencyHistogram h;
  h.Observe(1500ms);
  h.Observe(250ms);
  h.Observe(-5ms);  // a clock step between two trace points: not observed
  ExpositionWriter w;
  w.Histogram("x_seconds", {{"phase", "dns"}}, h.Read());
  // Only the 250 ms observation is in this bucket, exactly on its bound. The caller's labels come
  // before le.
  EXPECT_NE(w.Text().find("x_seconds_bucket{phase=\"dns\",le=\"0.25\"} 1\n"), std::string::npos) << w.Text();
  EXPECT_NE(w.Text().find("x_seconds_bucket{phase=\"dns\",le=\"+Inf\"} 2\n"), std::string::npos) << w.Text();
  // 1.5 s and 0.25 s make 1.75. Had the negative duration been taken in, the sum would be 1.745
  // and the count 3.
  EXPECT_NE(w.Text().find("x_seconds_sum{phase=\"dns\"} 1.75\n"), std::string::npos) << w.Text();
  EXPECT_NE(w.Text().find("x_seconds_count{phase=\"dns\"} 2\n"), std::string::npos) << w.Text();
}

TEST(Exposition, EscapesLabelValuesAndHelpTexts) {
  const std::pair<std::string, std::string> labels[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"ünïcode", "ünïcode"},
  };
  // Backslash, double quote and newline are escaped in a label value, and other bytes, such as
  // those of UTF-8 letters, pass through unchanged.
  for (const auto& [in, out] : labels) EXPECT_EQ(EscapeLabelValue(in), out) << in;

  ExpositionWriter w;
  // Help text follows a different rule from label values: the newline and backslash are escaped
  // but the quotes stay as they are. The sample also shows that a label with an empty value is
  // still written.
  w.Family("m", "gauge", "Line one\nand a \\ \"quoted\" word.");
  w.Sample("m", {{"a", "x\"y"}, {"b", ""}}, 2.5);
  EXPECT_EQ(w.Text(),
            "# HELP m Line one\\nand a \\\\ \"quoted\" word.\n"
            "# TYPE m gauge\n"
            "m{a=\"x\\\"y\",b=\"\"} 2.5\n");
}

TEST(Exposition, SampleValues) {
  // The timestamp must keep its milliseconds; a default stream precision of six digits would turn
  // it into 1.7658e+09. Infinities and NaN have the fixed spellings of the text format.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},       {1, "1"},           {0.0025, "0.0025"},   {1.75, "1.75"},
      {1e21, "1e+21"}, {1765800000.123, "1765800000.123"},     {-3, "-3"},
      {std::numeric_limits<double>::infinity(), "+Inf"},       {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(FormatSampleValue(v), text);
}

TEST(ListenAddress, ParsesWhatOperatorsWrite) {
  // Brackets belong to the text and not to the host: "[::1]:9464" gives "::1", and
  // ListenAddressText puts them back. An empty host and port 0 are both accepted.
  struct Case {
    const char* text;
    const char* host;
    int port;
  } good[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464}, {":9464", "", 9464},        {"localhost:80", "localhost", 80},
      {"[::1]:9464", "::1", 9464},           {"[::]:0", "::", 0},        {"0.0.0.0:65535", "0.0.0.0", 65535},
  };
  for (const auto& c : good) {
    auto [a, err] = ParseListenAddress(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(ListenAddressText(a), c.text[0] == ':' ? std::string(c.text) : c.text);
  }
  // Each text pins one reason. Note that 65536 is reported as above 65535, whereas the six digits
  // of 123456 are only called an invalid port.
  const std::pair<const char*, const char*> bad[] = {
      {"", "the address is empty"},
      {"9464", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:", "missing port in address"},
      {"127.0.0.1:http", "invalid port \"http\""},
      {"127.0.0.1:-1", "invalid port \"-1\""},
      {"127.0.0.1:65536", "invalid port \"65536\": above 65535"},
      {"127.0.0.1:123456", "invalid port \"123456\""},
      {"::1:9464", "too many colons in address (an IPv6 address goes in brackets)"},
      {"[::1:9464", "missing ']' in address"},
      {"[::1]9464", "missing port in address"},
      {"[]:9464", "empty IPv6 address in brackets"},
      {"my host:9464", "invalid character in host \"my host\""},
  };
  for (const auto& [text, why] : bad) {
    auto [a, err] = ParseListenAddress(text);
    EXPECT_TRUE(err) << text;
    // The reason is compared word for word. The end-to-end test expects the same wording at the
    // end of the agent's fatal line, so a change here has to be made there as well.
    EXPECT_EQ(err.text, why) << text;
  }
}

TEST(ProcessStats, ParsesStatLinesWhoseCommandHoldsSpacesAndParentheses) {
  // Fields 3 to 24 after the command; utime 250 and stime 150 ticks, start 1000 ticks after boot,
  // 8 MiB virtual, 512 resident pages.
  const std::string stat =
      "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 1000 8388608 512 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  const std::string procStat = "cpu  1 2 3 4\nintr 5\nbtime 1765800000\nprocesses 7\n";
  EXPECT_EQ(BootTimeFromProcStat(procStat), 1765800000.0);
  // Without a btime line there is no boot time, which is kept apart from a boot time of zero.
  EXPECT_EQ(BootTimeFromProcStat("cpu 1 2\n"), std::nullopt);
  // The command is "a (b) c", so stopping at its first closing parenthesis or splitting on spaces
  // would shift the later fields. The last two arguments are 100 ticks per second and pages of
  // 4096 bytes: (250 + 150) / 100 is 4 s of CPU time, and 1000 / 100 puts the start 10 s after
  // boot.
  auto s = ParseProcStat(stat, BootTimeFromProcStat(procStat), 100, 4096);
  ASSERT_TRUE(s.cpuSeconds && s.residentBytes && s.virtualBytes && s.startTimeSeconds);
  EXPECT_DOUBLE_EQ(*s.cpuSeconds, 4.0);
  EXPECT_DOUBLE_EQ(*s.residentBytes, 512.0 * 4096);
  EXPECT_DOUBLE_EQ(*s.virtualBytes, 8388608.0);
  EXPECT_DOUBLE_EQ(*s.startTimeSeconds, 1765800010.0);

  // A missing boot time costs only the start time; the figures that do not depend on it remain.
  auto noBoot = ParseProcStat(stat, std::nullopt, 100, 4096);
  EXPECT_FALSE(noBoot.startTimeSeconds);
  EXPECT_TRUE(noBoot.cpuSeconds);
  // The line ends at field 6, well before utime in field 14, so the figures must be absent and not
  // zero.
  auto truncated = ParseProcStat("4242 (x) S 1 2 3", 1765800000.0, 100, 4096);
  EXPECT_FALSE(truncated.cpuSeconds || truncated.residentBytes || truncated.startTimeSeconds);
  EXPECT_FALSE(ParseProcStat("garbage", 1765800000.0, 100, 4096).cpuSeconds);
}

TEST(ProcessStats, ThisProcessHasFiguresThatMakeSense) {
  auto s = ReadProcessStats();
  ASSERT_TRUE(s.cpuSeconds && s.residentBytes && s.openFds && s.startTimeSeconds);
  EXPECT_GT(*s.residentBytes, 1 << 20);
  EXPECT_GE(*s.openFds, 3);  // standard input, output and error at least
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The boot time in /proc/stat has whole seconds only, so a start time based on it can be
  // slightly off; the margin of one second absorbs that.
  EXPECT_LE(*s.startTimeSeconds, now + 1);
  EXPECT_GT(*s.startTimeSeconds, now - 3600);
}

TEST(StepMetrics, OutcomeAndProtocolOfAStep) {
  common::ssl::Response h1, h2, h10;
  h1.proto = "HTTP/1.1";
  h2.proto = "HTTP/2.0";
  h10.proto = "HTTP/1.0";
  struct Case {
    const common::ssl::Response* resp;
    const char* kind;
    bool fileError;
    StepOutcome outcome;
    StepProtocol protocol;
  } cases[] = {
      {&h1, "", false, StepOutcome::Success, StepProtocol::Http11},
      {&h2, "", false, StepOutcome::Success, StepProtocol::Http2},
      {&h10, "", false, StepOutcome::Success, StepProtocol::Http10},
      {nullptr, "timeout", false, StepOutcome::Timeout, StepProtocol::None},
      {nullptr, "ssl", false, StepOutcome::TlsFailure, StepProtocol::None},
      {nullptr, "network", false, StepOutcome::NetworkFailure, StepProtocol::None},
      {nullptr, "dns", false, StepOutcome::NetworkFailure, StepProtocol::None},
      {nullptr, "error", true, StepOutcome::FileError, StepProtocol::None},
  };
  // With a response and no error kind the step is a success, whatever the protocol. Without a
  // response the kind decides, with "dns" and "network" sharing one outcome, and the protocol is
  // None.
  for (const auto& c : cases) {
    EXPECT_EQ(StepOutcomeOf(c.resp, c.kind, c.fileError), c.outcome) << c.kind;
    EXPECT_EQ(StepProtocolOf(c.resp), c.protocol) << c.kind;
  }
}

TEST(StepMetrics, PhasesComeFromTheTraceOfTheResultItem) {
  // An HTTPS exchange: lookup 2 ms, connect 3 ms, handshake 5 ms, first byte 40 ms and end 70 ms after
  // the start of the exchange.
  const double t = 1765800000.0;
  // The phases are differences between these points: connect is 5 - 2 = 3 ms, and the handshake
  // runs from the end of the dial to the end of get_conn, 10 - 5 = 5 ms. First byte and total are
  // both measured from t.
  Value meta = {{"dns_info",
                 {{"start_ts", t}, {"done_ts", t + 0.002}, {"whitelist_dns_check_start_ts", 0},
                  {"whitelist_dns_check_done_ts", 0}}},
                {"conn_info",
                 {{"get_conn_start_ts", t},
                  {"dial_start_ts", t + 0.002},
                  {"dial_end_ts", t + 0.005},
                  {"get_conn_end_ts", t + 0.010},
                  {"first_response_byte_ts", t + 0.040},
                  {"conn_end_ts", t + 0.070},
                  {"tls_version_used", "TLS 1.3"}}}};
  common::ssl::Response resp;
  resp.proto = "HTTP/1.1";
  AgentMetrics m;
  RecordStep(m, meta, &resp, "", false);
  EXPECT_EQ(m.Steps(StepOutcome::Success, StepProtocol::Http11), 1u);
  const std::pair<TracePhase, double> expected[] = {{TracePhase::Dns, 0.002}, {TracePhase::Connect, 0.003},
                                                    {TracePhase::Tls, 0.005}, {TracePhase::FirstByte, 0.040},
                                                    {TracePhase::Total, 0.070}};
  for (const auto& [phase, seconds] : expected) {
    auto h = m.Phase(phase);
    uint64_t count = 0;
    // One observation adds up to 1 over all buckets, so counts holds separate buckets; the running
    // totals seen in the text come from the writer.
    for (auto c : h.counts) count += c;
    EXPECT_EQ(count, 1u) << LabelOf(phase);
    // Near 1.77e9 neighbouring doubles are about 2.4e-7 s apart, so differences of such timestamps
    // are not exact and need a tolerance.
    EXPECT_NEAR(static_cast<double>(h.sumNanos) / 1e9, seconds, 1e-6) << LabelOf(phase);
  }

  // Plain HTTP to an address (no lookup, no handshake), and a failure with no trace at all.
  meta["conn_info"].erase("tls_version_used");
  // The zero whitelist times do not count as a lookup. The 5 ms between dial end and get_conn end
  // are still in the trace, so it is the erased TLS version that tells there was no handshake.
  meta["dns_info"] = {{"whitelist_dns_check_start_ts", 0}, {"whitelist_dns_check_done_ts", 0}};
  RecordStep(m, meta, &resp, "", false);
  // An empty trace and a null response must still count the step, but add nothing to the phases.
  RecordStep(m, Value::object(), nullptr, "network", false);
  EXPECT_EQ(m.Steps(StepOutcome::Success, StepProtocol::Http11), 2u);
  EXPECT_EQ(m.Steps(StepOutcome::NetworkFailure, StepProtocol::None), 1u);
  auto observed = [&](TracePhase p) {
    uint64_t n = 0;
    for (auto c : m.Phase(p).counts) n += c;
    return n;
  };
  // Three steps have been recorded by now: the first had all the phases, the second lacked lookup
  // and handshake, and the third had none. That leaves 1 for those two and 2 for connect and
  // total.
  EXPECT_EQ(observed(TracePhase::Dns), 1u);
  EXPECT_EQ(observed(TracePhase::Tls), 1u);
  EXPECT_EQ(observed(TracePhase::Connect), 2u);
  EXPECT_EQ(observed(TracePhase::Total), 2u);
}
