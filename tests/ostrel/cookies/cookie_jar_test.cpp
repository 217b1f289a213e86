/*
 * Checks how Set-Cookie text becomes a cookie and which cookies a later request gets back. The
 * date, attribute and header parsers are tested alone first, then the jar as a whole. Through
 * ClockedJar, raw lines are parsed, stored for the URL they came from and read back as the Cookie
 * header for a URL, so the rules on domain, path, scheme, expiry and order all show in one string.
 * Time is a field the tests move forward, so expiry needs no waiting.
 */
#include "ostrel/cookies/cookie_jar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ostrel::CookieJar;
using ostrel::CookieTime;
using ostrel::HttpCookie;
using ostrel::ParseSetCookie;

// A jar on a clock the test moves by hand.
struct ClockedJar {
  // Midnight UTC on 1 January 2020 lies between the two dates used in the jar tests: Expires in
  // 1994 is already past and Expires in June 2021 is still to come.
  std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};
  // The lambda holds this object's address, so a copied ClockedJar would go on reading the clock
  // of the original. Build one in place and move its own now.
  CookieJar jar{[this] { return now; }};

  // The lines go to the jar in a single call, like the headers of one response, so they share a
  // creation time. A line that doesn't parse fails the test, but the others are still stored.
  void Set(std::string_view url, std::initializer_list<std::string_view> lines) {
    std::vector<HttpCookie> cookies;
    for (auto l : lines) {
      auto c = ParseSetCookie(l);
      EXPECT_TRUE(c) << l;
      if (c) cookies.push_back(*c);
    }
    jar.SetCookies(url, cookies);
  }
  std::string Header(std::string_view url) { return jar.CookieHeader(url); }
};

// Takes the fields as UTC and does no range check. Dividing by 1s turns the days into a plain
// count of seconds, and the time of day is added: 08:49:37 adds 28800 + 2940 + 37 = 31777.
int64_t unixOf(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d}.time_since_epoch() / 1s + hh * 3600 + mm * 60 + ss;
}

TEST(ParseCookieDate, AcceptsTheFormsServersSend) {
  const int64_t sunday = unixOf(1994, 11, 6, 8, 49, 37);
  // The forms differ in weekday, separators, field order and year length, yet the first five must
  // give the same second; the two-digit 94 is read as 1994.
  const std::pair<std::string_view, int64_t> good[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},   // RFC 1123
      {"Sunday, 06-Nov-94 08:49:37 GMT", sunday},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", sunday},        // asctime
      {"Sun, 06-Nov-1994 08:49:37 GMT", sunday},
      {"6 nov 1994 8:49:37", sunday},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 09 Jun 2021 10:18:14 GMT", unixOf(2021, 6, 9, 10, 18, 14)},
      {"Tue, 29 Feb 2028 23:59:59 GMT", unixOf(2028, 2, 29, 23, 59, 59)},
  };
  for (auto [text, want] : good) {
    auto t = ostrel::ParseCookieDate(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->unixSeconds, want) << text;
  }
  // In order: no time of day, day 32, 30 February, a year before 1601, hour 24, and two texts with
  // no date at all. An impossible day is refused, not rolled over into the next month.
  for (std::string_view bad : {"Wed, 09 Jun 2021", "Wed, 32 Jun 2021 10:18:14 GMT", "Thu, 30 Feb 2021 10:00:00 GMT",
                               "Mon, 01 Jan 1600 00:00:00 GMT", "Wed, 09 Jun 2021 24:00:00 GMT", "", "0"})
    EXPECT_FALSE(ostrel::ParseCookieDate(bad)) << bad;
}

TEST(RFC3339, RoundTripsAndRejectsMalformedText) {
  // Formatting must give back the same text, so the parsed time has to keep its offset and its
  // fraction: .5 stays one digit and +02:00 does not turn into Z.
  for (std::string_view text : {"2021-06-09T10:18:14Z", "2021-06-09T10:18:14.5+02:00", "0001-01-01T00:00:00Z",
                                "9999-12-31T23:59:59.999999999-07:30", "1969-12-31T23:59:59.000001Z"}) {
    auto t = ostrel::ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(ostrel::FormatRFC3339(*t), text);
  }
  // The zero time is the start of year 1, not 1970, so a unixSeconds of 0 remains a real date and
  // can't be mistaken for an unset one.
  EXPECT_TRUE(ostrel::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // unixSeconds is independent of the offset: 12:18:14 at +02:00 is 10:18:14 UTC.
  EXPECT_EQ(ostrel::ParseRFC3339("2021-06-09T12:18:14+02:00")->unixSeconds, unixOf(2021, 6, 9, 10, 18, 14));
  EXPECT_EQ(ostrel::FormatRFC3339(CookieTime{}), "0001-01-01T00:00:00Z");
  // Refused for a space in place of T, month 13, a missing zone, 29 February in a common year, a
  // dot without digits, and text after the zone; the last is no timestamp at all.
  for (std::string_view bad : {"2021-06-09 10:18:14Z", "2021-13-01T00:00:00Z", "2021-06-09T10:18:14",
                               "2021-02-29T00:00:00Z", "2021-06-09T10:18:14.Z", "2021-06-09T10:18:14Zx", "0"})
    EXPECT_FALSE(ostrel::ParseRFC3339(bad)) << bad;
}

TEST(ParseSetCookie, ReadsEveryAttribute) {
  auto c = ParseSetCookie(
      "SID=31d4d96e407aad42; Path=/docs; Domain=.Example.com; Secure; HttpOnly; SameSite=Strict; "
      "Max-Age=3600; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Priority=High; Partitioned");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "SID");
  EXPECT_EQ(c->Value, "31d4d96e407aad42");
  EXPECT_EQ(c->Path, "/docs");
  // The parser keeps the leading dot and the capitals as sent. Matching without regard to them is
  // the jar's work, tested in DomainAttributeRules.
  EXPECT_EQ(c->Domain, ".Example.com");
  EXPECT_TRUE(c->Secure);
  EXPECT_TRUE(c->HttpOnly);
  EXPECT_EQ(c->SameSite, ostrel::SameSiteStrictMode);
  EXPECT_EQ(c->MaxAge, 3600);
  EXPECT_EQ(c->RawExpires, "Wed, 09 Jun 2021 10:18:14 GMT");
  EXPECT_EQ(c->Expires.unixSeconds, unixOf(2021, 6, 9, 10, 18, 14));
  // Attributes the parser doesn't know are kept as written and in order, with or without a value.
  EXPECT_EQ(c->Unparsed, (std::vector<std::string>{"Priority=High", "Partitioned"}));
  // The name, the equals sign, the 16-character value and the semicolon make 21 characters, so Raw
  // starts with the line as it was received.
  EXPECT_EQ(c->Raw.substr(0, 21), "SID=31d4d96e407aad42;");

  auto plain = ParseSetCookie("lang=en-US");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Unparsed);
  EXPECT_TRUE(plain->Expires.IsZero());
}

TEST(ParseSetCookie, LenientAndRefusingCases) {
  struct Case {
    std::string_view line;
    bool ok;
    std::string name, value;
    // 0 means no usable Max-Age, so a lifetime of zero needs another value: both Max-Age=0 and
    // Max-Age=-5 are stored as -1.
    int64_t maxAge;
    // 0 when the attribute is absent; a value that isn't recognised gives SameSiteDefaultMode
    // instead.
    int64_t sameSite;
  };
  // Only the first equals sign splits name from value, and quotes stay part of the value. A bad
  // attribute value costs just that attribute, while an empty name, a missing equals sign or a
  // control character refuses the whole line.
  const Case cases[] = {
      {" a = b ", true, "a", "b", 0, 0},
      {"a=\"quoted value\"", true, "a", "\"quoted value\"", 0, 0},
      {"a=", true, "a", "", 0, 0},
      {"a=b; Max-Age=abc", true, "a", "b", 0, 0},
      {"a=b; max-age=-5", true, "a", "b", -1, 0},
      {"a=b; MAX-AGE=0", true, "a", "b", -1, 0},
      {"a=b; Max-Age=1x", true, "a", "b", 0, 0},
      {"a=b; samesite=lax", true, "a", "b", 0, ostrel::SameSiteLaxMode},
      {"a=b; SameSite=None", true, "a", "b", 0, ostrel::SameSiteNoneMode},
      {"a=b; SameSite=bogus", true, "a", "b", 0, ostrel::SameSiteDefaultMode},
      {"a=b=c", true, "a", "b=c", 0, 0},
      {"noequals", false, "", "", 0, 0},
      {"=value", false, "", "", 0, 0},
      {"", false, "", "", 0, 0},
      {"a=b\x01", false, "", "", 0, 0},
      {"a\x7f=b", false, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseSetCookie(c.line);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->Name, c.name) << c.line;
    EXPECT_EQ(got->Value, c.value) << c.line;
    EXPECT_EQ(got->MaxAge, c.maxAge) << c.line;
    EXPECT_EQ(got->SameSite, c.sameSite) << c.line;
    // A known attribute with a bad value, such as Max-Age=abc, is not moved to Unparsed either.
    EXPECT_FALSE(got->Unparsed) << c.line;
  }
  // A date that can't be read doesn't refuse the cookie: its text stays in RawExpires and Expires
  // stays the zero time.
  auto badDate = ParseSetCookie("a=b; Expires=someday");
  EXPECT_EQ(badDate->RawExpires, "someday");
  EXPECT_TRUE(badDate->Expires.IsZero());
}

TEST(ParseCookieHeader, SplitsPairs) {
  // Empty pieces and the nameless =x are dropped, but c without an equals sign is kept with an
  // empty value. This is looser than ParseSetCookie, which refuses such a text.
  auto got = ostrel::ParseCookieHeader("a=1; b = 2 ;c;; =x; d=e=f");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& c : got) pairs.emplace_back(c.Name, c.Value);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {"c", ""}, {"d", "e=f"}}));
}

// The examples of RFC 6265 section 3.1.
TEST(CookieJar, RFC6265Examples) {
  {
    ClockedJar j;
    j.Set("http://example.com/", {"SID=31d4d96e407aad42"});
    EXPECT_EQ(j.Header("http://example.com/"), "SID=31d4d96e407aad42");
    EXPECT_EQ(j.Header("http://www.example.com/"), "");  // host-only
  }
  {
    ClockedJar j;
    j.Set("http://example.com/", {"SID=31d4d96e407aad42; Path=/; Domain=example.com",
                                   "lang=en-US; Path=/; Domain=example.com"});
    for (auto url : {"http://example.com/", "http://www.example.com/", "http://a.b.example.com/x"})
      EXPECT_EQ(j.Header(url), "SID=31d4d96e407aad42; lang=en-US") << url;
    // The host ends in the same letters as example.com but not after a dot, so it is no subdomain.
    EXPECT_EQ(j.Header("http://notexample.com/"), "");
  }
  {
    ClockedJar j;
    j.Set("https://example.com/", {"SID=31d4d96e407aad42; Path=/; Secure; HttpOnly",
                                    "lang=en-US; Path=/; Domain=example.com"});
    EXPECT_EQ(j.Header("https://example.com/"), "SID=31d4d96e407aad42; lang=en-US");
    EXPECT_EQ(j.Header("http://example.com/"), "lang=en-US");  // Secure only over https
  }
  {
    ClockedJar j;
    j.Set("http://example.com/", {"lang=en-US; Expires=Wed, 09 Jun 2021 10:18:14 GMT"});
    EXPECT_EQ(j.Header("http://example.com/"), "lang=en-US");
    // A past date on the same name, domain and path removes the stored cookie at once.
    j.Set("http://example.com/", {"lang=; Expires=Sun, 06 Nov 1994 08:49:37 GMT"});
    EXPECT_EQ(j.Header("http://example.com/"), "");
    // Stored again so that the empty header after the clock moves comes from expiry and not from
    // the removal before it.
    j.Set("http://example.com/", {"lang=en-US; Expires=Wed, 09 Jun 2021 10:18:14 GMT"});
    // 600 days from 1 January 2020 lead to 23 August 2021, past the expiry of 9 June.
    j.now += std::chrono::days(600);  // past the 2021 expiry
    EXPECT_EQ(j.Header("http://example.com/"), "");
  }
}

TEST(CookieJar, DomainAttributeRules) {
  struct Case {
    std::string_view from, line, askFor;
    bool sent;
  };
  const Case cases[] = {
      {"http://www.example.com/", "a=1; Domain=.example.com", "http://api.example.com/", true},
      {"http://www.example.com/", "a=1; Domain=EXAMPLE.com", "http://example.com/", true},
      {"http://www.example.com/", "a=1; Domain=www.example.com", "http://x.www.example.com/", true},
      {"http://www.example.com/", "a=1; Domain=other.com", "http://other.com/", false},
      {"http://www.example.com/", "a=1; Domain=ample.com", "http://ample.com/", false},
      {"http://www.example.com/", "a=1; Domain=sub.www.example.com", "http://sub.www.example.com/", false},
      {"http://www.example.com/", "a=1; Domain=example.com.", "http://www.example.com/", false},
      {"http://example.com/", "a=1; Domain=com", "http://other.com/", false},  // public suffix
      {"http://example.co.uk/", "a=1; Domain=co.uk", "http://other.co.uk/", false},
      {"http://a.github.io/", "a=1; Domain=github.io", "http://b.github.io/", false},  // private suffix
      {"http://co.uk/", "a=1; Domain=co.uk", "http://co.uk/", true},                    // the suffix itself
      {"http://co.uk/", "a=1; Domain=co.uk", "http://x.co.uk/", false},                 // ... host-only
      {"http://127.0.0.1:8080/", "a=1; Domain=127.0.0.1", "http://127.0.0.1:9090/", true},
      {"http://127.0.0.1/", "a=1; Domain=0.0.1", "http://127.0.0.1/", false},
      {"http://[::1]:8080/", "a=1", "http://[::1]/", true},
      {"http://Example.COM./", "a=1", "http://example.com/", true},
      {"http://localhost:1234/", "a=1; Domain=localhost", "http://localhost/", true},
      {"ftp://example.com/", "a=1", "ftp://example.com/", false},
      {"http://example.com/", "a=1", "ftp://example.com/", false},
  };
  for (const auto& c : cases) {
    // A new jar for each row matters because the rows all use a=1: a cookie left by an earlier row
    // could pass for the one under test.
    ClockedJar j;
    j.Set(c.from, {c.line});
    EXPECT_EQ(j.Header(c.askFor), c.sent ? "a=1" : "") << c.from << " " << c.line << " -> " << c.askFor;
  }
}

TEST(CookieJar, PathDefaultAndMatch) {
  ClockedJar j;
  // The default path is the request path up to its last slash, here /a/b; the slash in the query
  // doesn't count. Path=relative has no leading slash, so rel gets that default too.
  j.Set("http://h.test/a/b/c?q=/x", {"dflt=1", "rel=2; Path=relative", "root=3; Path=/", "slash=4; Path=/a/"});
  struct Case {
    std::string_view url, header;
  };
  // Longer paths come first: /a/b, then /a/, then /. For /a/bc the path /a/b doesn't match,
  // because the next character is c and not a slash, while /a/ still does. Case counts, so /A/b
  // gets only the root cookie.
  const Case cases[] = {
      {"http://h.test/a/b", "dflt=1; rel=2; slash=4; root=3"},
      {"http://h.test/a/b/zz", "dflt=1; rel=2; slash=4; root=3"},
      {"http://h.test/a/bc", "slash=4; root=3"},
      {"http://h.test/a", "root=3"},
      {"http://h.test", "root=3"},
      {"http://h.test/A/b", "root=3"},
  };
  for (const auto& c : cases) EXPECT_EQ(j.Header(c.url), c.header) << c.url;
}

TEST(CookieJar, OrdersByPathThenCreationThenStoring) {
  ClockedJar j;
  // These two have equal paths and creation times, so only the order of storing separates them.
  j.Set("http://h.test/", {"first=1; Path=/", "second=2; Path=/"});
  j.now += 1s;
  j.Set("http://h.test/", {"deep=3; Path=/x/y", "mid=4; Path=/x"});
  j.now += 1s;
  // With a new creation time first would move behind second; the expected header shows that only
  // its value changed.
  j.Set("http://h.test/", {"first=updated; Path=/"});  // keeps its creation time
  EXPECT_EQ(j.Header("http://h.test/x/y/z"), "deep=3; mid=4; first=updated; second=2");
}

TEST(CookieJar, MaxAgeAndExpires) {
  ClockedJar j;
  // Max-Age outranks Expires: win has a date long past but still lives its 100 seconds.
  j.Set("http://h.test/", {"short=1; Max-Age=10", "session=2", "win=3; Max-Age=100; Expires=Sun, 06 Nov 1994 08:49:37 GMT"});
  EXPECT_EQ(j.Header("http://h.test/"), "short=1; session=2; win=3");
  // One second past the ten of short; win has 89 left, and session has no expiry to reach.
  j.now += 11s;
  EXPECT_EQ(j.Header("http://h.test/"), "session=2; win=3");
  j.Set("http://h.test/", {"session=x; Max-Age=0", "win=y; Max-Age=-1"});
  EXPECT_EQ(j.Header("http://h.test/"), "");
  // Removal only touches the same name, domain and path.
  j.Set("http://h.test/", {"keep=1; Path=/p"});
  // Without a Path this line means the default path /, which is a different cookie from the one at
  // /p.
  j.Set("http://h.test/", {"keep=1; Max-Age=0"});
  EXPECT_EQ(j.Header("http://h.test/p"), "keep=1");
}

TEST(CookieJar, RefusesCookiesThatWouldBreakTheHeaderLine) {
  // The cookies are built by hand and so skip the checks of ParseSetCookie; the jar has to refuse
  // bad names and values itself.
  CookieJar jar;
  HttpCookie evil;
  evil.Name = "a";
  // A line break would end the Cookie header and start another one, just as the semicolon in the
  // next name would split one pair into two.
  evil.Value = "1\r\nX-Injected: yes";
  HttpCookie semi;
  semi.Name = "b;c";
  semi.Value = "2";
  HttpCookie fine;
  fine.Name = "ok";
  // Space, comma and quotes are allowed in a value and are sent unchanged, with no quoting added.
  // The two refused cookies don't keep this one from being stored.
  fine.Value = "v w,\"x\"";
  jar.SetCookies("http://h.test/", {evil, semi, fine});
  EXPECT_EQ(jar.CookieHeader("http://h.test/"), "ok=v w,\"x\"");
}

}  // namespace
