// Result-assembly pieces that need no exchange: trace objects, file links, probe choice.
#include <gtest/gtest.h>

#include "common/utils/context.h"
#include "common/utils/json.h"
#include "ostrel/worker/assemble.h"
#include "ostrel/worker/work_item.h"
#include "ostrel/worker/worker_test_support.h"

namespace ostrel {
namespace {

using common::utils::Value;
using testsupport::ParseOrDie;

// Only the context keys set here turn into fields; a key that was never set leaves its field out
// instead of writing a zero or null.
TEST(AssembleHttpTraceInfo, WritesPresentValuesOnly) {
  auto ctx = std::make_shared<common::utils::Context>();
  // The count is nanoseconds since the epoch, so the expected value in seconds is
  // 1700000000.123456789.
  auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789LL));
  ctx->Values()->Set("DNSStartTs", t);
  ctx->Values()->Set("GotConnInfo", common::utils::GotConnInfoValues{t + std::chrono::milliseconds(2), ""});
  ctx->Values()->Set("ConnEnd", t + std::chrono::seconds(1));
  ctx->Values()->Set("TLSVersionUsed", std::string("Unknown"));
  // dns_info starts as plain text, so the call has to replace it with an object, while its
  // neighbour bucket_id must survive.
  Value request = ParseOrDie(R"({"meta":{"bucket_id":"b","dns_info":"old"}})");
  assembleHttpTraceInfo(ctx, request, nullptr, 1.5, 2.5);
  const Value& dns = request["meta"]["dns_info"];
  // Doubles of this size lie about 0.00000024 apart, so the comparison holds to a fraction of a
  // microsecond, not to the last nanosecond digit.
  EXPECT_DOUBLE_EQ(dns["start_ts"].get<double>(), 1700000000.123456789);
  EXPECT_FALSE(dns.contains("done_ts"));
  EXPECT_EQ(dns["whitelist_dns_check_start_ts"], 1.5);
  EXPECT_EQ(dns["whitelist_dns_check_done_ts"], 2.5);
  const Value& conn = request["meta"]["conn_info"];
  EXPECT_TRUE(conn.contains("get_conn_end_ts"));
  EXPECT_FALSE(conn.contains("remote_ip"));  // empty address: left out
  EXPECT_FALSE(conn.contains("dial_start_ts"));
  EXPECT_FALSE(conn.contains("http_protocol_version"));
  EXPECT_EQ(conn["tls_version_used"], "Unknown");
  EXPECT_EQ(request["meta"]["bucket_id"], "b");

  common::ssl::Response resp;
  resp.proto = "HTTP/2.0";
  // The same request is filled a second time, now with a response: the protocol version comes from
  // there, not from the context.
  assembleHttpTraceInfo(ctx, request, &resp, 0, 0);
  EXPECT_EQ(request["meta"]["conn_info"]["http_protocol_version"], "HTTP/2.0");
  EXPECT_EQ(contextValue_s(ctx, "ConnEnd"), 1700000001.123456789);
  EXPECT_FALSE(contextValue_s(ctx, "DialDone"));
}

TEST(AssembleFileData, LinksFilesToStoredHashes) {
  // An empty hash marks a plain form field, so of the three entries only "up" counts as a file.
  // One counted entry matches the one file in the request object, and its hash h1 becomes
  // file_uuid.
  Value itemRequest = ParseOrDie(R"({"multipart_form":[{"hash":"","name":"a","value":"1"},
      {"hash":"h1","name":"up"},{"hash":"","name":"b","value":"2"}]})");
  Value requestObj = ParseOrDie(R"({"files":[{"filename":"r.csv"}]})");
  Value files = assembleFileData(requestObj, itemRequest);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["is_team_file"], true);
  EXPECT_EQ(files[0]["file_uuid"], "h1");
  EXPECT_EQ(files[0]["filename"], "r.csv");

  // An entry without hash counts as a file; the counts then differ and nothing is linked.
  Value noHash = ParseOrDie(R"({"multipart_form":[{"name":"x"},{"hash":"h1"}]})");
  Value unchanged = assembleFileData(requestObj, noHash);
  EXPECT_FALSE(unchanged[0].contains("is_team_file"));

  // A form entry that is not an object is a fault even when there are no files to link.
  Value bad = ParseOrDie(R"({"multipart_form":[5]})");
  EXPECT_THROW(assembleFileData(ParseOrDie(R"({"files":[]})"), bad), WorkItemFault);
}

// The advanced flag must be the boolean true; the text "true" does not switch netcat on.
TEST(Diagnostics, ProbeChoiceAndTargets) {
  Value advanced = ParseOrDie(R"({"advanced_diagnostics":true})");
  Value text = ParseOrDie(R"({"advanced_diagnostics":"true"})");
  EXPECT_TRUE(shouldPing("timeout"));
  EXPECT_TRUE(shouldPing("network"));
  EXPECT_FALSE(shouldPing("dns"));
  EXPECT_TRUE(shouldNetcat("timeout", advanced));
  EXPECT_FALSE(shouldNetcat("timeout", text));
  EXPECT_FALSE(shouldNetcat("ssl", advanced));
  EXPECT_TRUE(shouldDig("dns"));
  EXPECT_FALSE(shouldDig("timeout"));
  // A port in the address wins over the scheme. Without an address the scheme decides, compared
  // case-sensitively: "http" gives 80, while "HTTP" falls through to 443.
  EXPECT_EQ(netcatTarget("192.0.2.7:8443", "https"), (std::pair<std::string, std::string>{"192.0.2.7", "8443"}));
  EXPECT_EQ(netcatTarget("", "http"), (std::pair<std::string, std::string>{"", "80"}));
  EXPECT_EQ(netcatTarget("", "HTTP"), (std::pair<std::string, std::string>{"", "443"}));
}

// Only text made up wholly of digits is converted: 1700000000500000000 divided by 10^9 gives
// 1700000000.5. A JSON number, trailing letters or a missing key all give 0.
TEST(ValidationTimes, DecimalNanosOrZero) {
  Value item = ParseOrDie(R"({"a":"1700000000500000000","b":5,"c":"12x"})");
  EXPECT_DOUBLE_EQ(nanosTextToSeconds(item, "a"), 1700000000.5);
  EXPECT_EQ(nanosTextToSeconds(item, "b"), 0);
  EXPECT_EQ(nanosTextToSeconds(item, "c"), 0);
  EXPECT_EQ(nanosTextToSeconds(item, "missing"), 0);
}

}  // namespace
}  // namespace ostrel
