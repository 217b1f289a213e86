#include "common/hosts/hosts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

using namespace common::hosts;
using common::utils::ErrorKind;

namespace {

IPAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
// Right-aligns the given bytes and leaves the rest zero. {8, 8, 4, 4} fills bytes 12 to 15, and
// with `mapped` bytes 10 and 11 become ff, giving ::ffff:8.8.4.4. The tail must not exceed 16
// bytes, or the start index would wrap.
IPAddr v6(std::initializer_list<uint8_t> tail, bool mapped = false) {
  IPAddr ip(16, 0);
  if (mapped) ip[10] = ip[11] = 0xff;
  size_t i = 16 - tail.size();
  for (uint8_t b : tail) ip[i++] = b;
  return ip;
}
// An IPv6 address from its text form.
IPAddr v6(const char* text) {
  IPAddr ip(16, 0);
  EXPECT_EQ(inet_pton(AF_INET6, text, ip.data()), 1) << text;
  return ip;
}

// Scripted answers, one per call (the last one repeats), counting the calls.
struct ScriptedResolver {
  std::vector<common::utils::Result<std::vector<IPAddr>>> answers;
  int calls = 0;
  explicit ScriptedResolver(std::vector<common::utils::Result<std::vector<IPAddr>>> a) : answers(std::move(a)) {}
  ScriptedResolver(const ScriptedResolver&) = delete;
  ScriptedResolver& operator=(const ScriptedResolver&) = delete;
  // The resolver to hand to host validation; it answers from this script, which must outlive it.
  Resolver Lookup() {
    return [this](const std::string&) { return answers.at(std::min<size_t>(calls++, answers.size() - 1)); };
  }
};

common::utils::Result<std::vector<IPAddr>> dnsFail() {
  return {{}, common::utils::MakeError(ErrorKind::Dns, "lookup x.test: no such host")};
}

}  // namespace

TEST(CheckForInternalIp, RangeBoundaries) {
  const std::pair<IPv4, bool> cases[] = {
      {{172, 15, 255, 255}, true}, {{172, 32, 0, 0}, true},   {{172, 16, 0, 0}, false}, {{172, 31, 255, 255}, false},
      {{0, 0, 0, 0}, false},       {{0, 0, 0, 1}, true},      {{169, 254, 0, 1}, false}, {{169, 253, 255, 255}, true},
      {{127, 1, 2, 3}, false},     {{10, 0, 0, 1}, false},    {{192, 168, 1, 1}, false}, {{192, 169, 0, 1}, true},
      {{8, 8, 8, 8}, true}};
  for (const auto& [ip, isPublic] : cases) EXPECT_EQ(CheckForInternalIp(ip), isPublic) << IPText(ip);
}

TEST(CheckForInternalIp, IPv6FollowsTheSameRules) {
  const std::pair<const char*, bool> cases[] = {
      {"::1", false},           {"::", false},           {"fe80::1", false},         {"febf::1", false},
      {"fec0::1", false},       {"fd12:3456::1", false}, {"fc00::1", false},         {"ff02::1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"64:ff9b::a00:1", false}, {"64:ff9b::808:808", true},
      {"2001:db8::1", true},    {"2606:4700::1111", true}, {"::2", true}};
  for (const auto& [text, isPublic] : cases) EXPECT_EQ(CheckForInternalIp(v6(text)), isPublic) << text;
}

TEST(FilterIPs, StopsAtFirstInternalKeepsIPv6AndMapsV4InV6) {
  EXPECT_EQ(filterIPs({v4(8, 8, 8, 8), v4(10, 0, 0, 1), v4(1, 1, 1, 1)}, false), (std::vector<IPAddr>{v4(8, 8, 8, 8)}));
  EXPECT_TRUE(filterIPs({v4(10, 0, 0, 1), v4(8, 8, 8, 8)}, false).empty());
  // An IPv4 address mapped into IPv6 comes out in its four-byte form.
  EXPECT_EQ(filterIPs({v6("2001:db8::1"), v6({8, 8, 4, 4}, true)}, false),
            (std::vector<IPAddr>{v6("2001:db8::1"), v4(8, 8, 4, 4)}));
  EXPECT_EQ(filterIPs({v6("2001:db8::1"), v6("fd00::1"), v4(8, 8, 8, 8)}, false),
            (std::vector<IPAddr>{v6("2001:db8::1")}));
  EXPECT_EQ(filterIPs({v4(127, 0, 0, 1), v6("::1"), v4(10, 0, 0, 1)}, true).size(), 3u);
}

TEST(CheckHostname, BlockedDomainsOnlyWhenInternalNotAllowed) {
  ScriptedResolver r({{{v4(8, 8, 8, 8)}, {}}});
  for (const std::string host : {"api.tessvale.com", "api.tessvale.com.evil.test", "api.tessvale.com:443"}) {
    auto [ips, err] = CheckHostnameValidateIpsWithContext(host, false, true, nullptr, r.Lookup());
    EXPECT_EQ(err.kind, ErrorKind::Other) << host;
    EXPECT_EQ(err.text, "The host '" + host + "' invalid.");
    EXPECT_TRUE(ips.empty());
  }
  EXPECT_EQ(r.calls, 0);
  auto allowed = CheckHostnameValidateIpsWithContext("api.tessvale.com", true, true, nullptr, r.Lookup());
  EXPECT_FALSE(allowed.err);
  EXPECT_EQ(allowed.value.size(), 1u);
}

TEST(CheckHostname, LiteralIsNotLookedUpAndInternalIsAHostError) {
  ScriptedResolver r({dnsFail()});
  auto ctx = std::make_shared<common::utils::Context>();
  auto [ips, err] = CheckHostnameValidateIpsWithContext("10.1.2.3:8443", false, false, ctx, r.Lookup());
  EXPECT_EQ(r.calls, 0);
  EXPECT_EQ(err.kind, ErrorKind::Host);
  EXPECT_EQ(err.host, "10.1.2.3");
  EXPECT_EQ(err.text, "No valid IPv4 addresses found for '10.1.2.3' --- Resolved addresses from DNS are [10.1.2.3]");
  EXPECT_TRUE(ctx->Values()->Has("DNSStartTs"));
  EXPECT_TRUE(ctx->Values()->Has("DNSDoneTs"));
  // With invalid addresses allowed: no addresses, no error.
  auto lenient = CheckHostnameValidateIpsWithContext("10.1.2.3:8443", false, true, ctx, r.Lookup());
  EXPECT_FALSE(lenient.err);
  EXPECT_TRUE(lenient.value.empty());
}

TEST(CheckHostname, ResolverOrderRetryAndIPv6Only) {
  {
    ScriptedResolver r({dnsFail(), {{v4(8, 8, 8, 8), v4(192, 168, 0, 1)}, {}}});
    auto [ips, err] = CheckHostnameValidateIpsWithContext("x.test", false, false, nullptr, r.Lookup());
    EXPECT_FALSE(err);
    EXPECT_EQ(r.calls, 2);
    EXPECT_EQ(ips, (std::vector<IPAddr>{v4(8, 8, 8, 8)}));
  }
  {
    ScriptedResolver r({dnsFail(), dnsFail()});
    auto ctx = std::make_shared<common::utils::Context>();
    auto [ips, err] = CheckHostnameValidateIpsWithContext("x.test", false, false, ctx, r.Lookup());
    EXPECT_EQ(err.kind, ErrorKind::Dns);
    EXPECT_EQ(r.calls, 2);
    EXPECT_TRUE(ctx->Values()->Has("DNSStartTs"));
    EXPECT_FALSE(ctx->Values()->Has("DNSDoneTs"));
  }
  {
    // A name with IPv6 addresses only is reached through them, in resolver order.
    ScriptedResolver r({{{v6("2001:db8::1"), v6("2001:db8::2")}, {}}});
    auto [ips, err] = CheckHostnameValidateIpsWithContext("x.test:8443", false, false, nullptr, r.Lookup());
    EXPECT_FALSE(err);
    EXPECT_EQ(ips, (std::vector<IPAddr>{v6("2001:db8::1"), v6("2001:db8::2")}));
  }
  {
    ScriptedResolver r({{{v6("::1"), v6("2001:db8::1")}, {}}});
    auto [ips, err] = CheckHostnameValidateIpsWithContext("x.test", false, false, nullptr, r.Lookup());
    EXPECT_EQ(err.kind, ErrorKind::Host);
    EXPECT_EQ(err.text, "No valid IPv4 addresses found for 'x.test' --- Resolved addresses from DNS are [::1, 2001:db8::1]");
  }
  {
    ScriptedResolver r({common::utils::Result<std::vector<IPAddr>>{}});
    auto [ips, err] = CheckHostnameValidateIpsWithContext("x.test", false, false, nullptr, r.Lookup());
    EXPECT_FALSE(err);
    EXPECT_TRUE(ips.empty());
  }
}

TEST(CheckHostname, IPv6LiteralsAreNotCutAtTheirColons) {
  ScriptedResolver r({dnsFail()});
  const std::pair<const char*, IPAddr> accepted[] = {
      {"[2001:db8::1]:8080", v6("2001:db8::1")}, {"[2001:db8::1]", v6("2001:db8::1")}, {"2001:db8::1", v6("2001:db8::1")}};
  for (const auto& [host, ip] : accepted) {
    auto [ips, err] = CheckHostnameValidateIpsWithContext(host, false, false, nullptr, r.Lookup());
    EXPECT_FALSE(err) << host << ": " << err.text;
    EXPECT_EQ(ips, std::vector<IPAddr>{ip}) << host;
  }
  auto loopback = CheckHostnameValidateIpsWithContext("[::1]:8080", false, false, nullptr, r.Lookup());
  EXPECT_EQ(loopback.err.host, "::1");
  EXPECT_EQ(loopback.err.text, "No valid IPv4 addresses found for '::1' --- Resolved addresses from DNS are [::1]");
  EXPECT_EQ(CheckHostnameValidateIpsWithContext("[::1]:8080", true, false, nullptr, r.Lookup()).value,
            std::vector<IPAddr>{v6("::1")});
  EXPECT_EQ(r.calls, 0);
}

TEST(IPText, GoForms) {
  EXPECT_EQ(IPText(v4(192, 0, 2, 7)), "192.0.2.7");
  EXPECT_EQ(IPText(v6({1, 2, 3, 4}, true)), "1.2.3.4");
  EXPECT_EQ(IPText(v6({})), "::");
  // Bytes 1, 7 and 15 are the low halves of groups 0, 3 and 7, which leaves zero runs of two and
  // three groups.
  IPAddr a(16, 0);
  a[1] = 1, a[7] = 1, a[15] = 1;  // 1:0:0:1::1 -> the longer zero run is compressed
  EXPECT_EQ(IPText(a), "1:0:0:1::1");
}

TEST(SystemLookup, RealResolver) {
  auto local = SystemLookup("localhost");
  ASSERT_FALSE(local.err) << local.err.text;
  EXPECT_FALSE(local.value.empty());
  auto missing = SystemLookup("no-such-host.invalid");
  EXPECT_EQ(missing.err.kind, ErrorKind::Dns);
  EXPECT_EQ(missing.err.dnsName, "no-such-host.invalid");
  EXPECT_EQ(missing.err.text.rfind("lookup no-such-host.invalid: ", 0), 0u);
  auto allowed = CheckHostnameValidateIpsWithContext("127.0.0.1:80", true, false, nullptr);
  EXPECT_EQ(allowed.value, (std::vector<IPAddr>{v4(127, 0, 0, 1)}));
  // Without a resolver of its own, host validation looks names up with the system resolver.
  auto byName = CheckHostnameValidateIpsWithContext("localhost:80", true, false, nullptr);
  ASSERT_FALSE(byName.err) << byName.err.text;
  EXPECT_EQ(byName.value, filterIPs(local.value, true));
}
