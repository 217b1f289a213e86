#include "common/utils/url.h"

#include <gtest/gtest.h>

using namespace common::utils;

TEST(ParseURL, SplitsPartsLikeGo) {
  auto [u, err] = ParseURL("HTTPS://us%40er:p%3Ass@example.org:8443/a%2Fb/c%7C?x=1&y=%7C#fr%20ag");
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(u.Scheme, "https");
  EXPECT_EQ(u.User, "us%40er:p%3Ass");
  EXPECT_EQ(u.Host, "example.org:8443");
  EXPECT_EQ(u.Hostname(), "example.org");
  EXPECT_EQ(u.Port(), "8443");
  EXPECT_EQ(u.Path, "/a/b/c|");
  EXPECT_EQ(u.RawPath, "/a%2Fb/c%7C");
  EXPECT_EQ(u.EscapedPath(), "/a%2Fb/c%7C");
  EXPECT_EQ(u.RawQuery, "x=1&y=%7C");
  EXPECT_EQ(u.Fragment, "fr ag");
  EXPECT_EQ(u.RequestURI(), "/a%2Fb/c%7C?x=1&y=%7C");
  EXPECT_EQ(u.String(), "https://us%40er:p%3Ass@example.org:8443/a%2Fb/c%7C?x=1&y=%7C#fr%20ag");
}

TEST(ParseURL, ReportsGoTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/a%2", R"(parse "http://h/a%2": invalid URL escape "%2")"},
      {"http://h:80x/", R"(parse "http://h:80x/": invalid port ":80x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"a:b/c:d", ""},  // opaque, fine
      {"ab:c/d", ""},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
  };
  for (const auto& [raw, want] : cases) {
    auto [u, err] = ParseURL(raw);
    EXPECT_EQ(err.text, want) << raw;
  }
  EXPECT_EQ(ParseURL("http://h/%zz").err.kind, ErrorKind::Url);
  EXPECT_EQ(ParseURL(":foo").err.kind, ErrorKind::Other);
}

TEST(ParseURL, RoundTrips) {
  for (std::string_view raw : {"http://example.org", "http://example.org/", "http://h/a?", "mailto:x@y",
                               "http://[::1]:80/p", "/rel/path?q", "http://h/a%20b", "file:///etc/x"}) {
    auto [u, err] = ParseURL(raw);
    ASSERT_FALSE(err) << raw;
    EXPECT_EQ(u.String(), raw);
  }
}

TEST(Query, ParseAndEncode) {
  auto [v, err] = ParseQuery("a=1&b=x+y&a=%33&&c&bad=%zz&semi=1;2&d=");
  EXPECT_EQ(err.text, R"(invalid URL escape "%zz")");  // the first problem met
  EXPECT_EQ(v, (Values{{"a", {"1", "3"}}, {"b", {"x y"}}, {"c", {""}}, {"d", {""}}}));
  EXPECT_EQ(EncodeValues({{"z", {"1 2"}}, {"a", {"ä&", "~"}}}), "a=%C3%A4%26&a=~&z=1+2");
  EXPECT_EQ(QueryEscape("a b/c?"), "a+b%2Fc%3F");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(QueryUnescape("a+b%41").value, "a bA");
  EXPECT_EQ(PathUnescape("a+b%41").value, "a+bA");
}

TEST(ProcessURLForEscapedPath, KeepsRawPathOnTheWire) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://example.org/a/b?x=1", "http://example.org/a/b?x=1"},
      {"http://example.org", "http://example.org/"},
      {"http://example.org/a%2Fb|c?x=1|2&y=%7C", "http://example.org/a%2Fb|c?x=1|2&y=%7C"},
      {"http://example.org:8080/%7e/x#frag", "http://example.org:8080/%7e/x"},
      {"http://example.org/a%7cb#f?g", "http://example.org/a%7cb"},
      {"HTTP://Example.org/a|b", "http://Example.org/a|b"},
      {"http://u:p@h/a|b?q", "http://u:p@h/a|b?q"},
  };
  for (const auto& [raw, want] : cases) {
    auto [u, err] = ParseURL(raw);
    ASSERT_FALSE(err) << raw;
    EXPECT_EQ(ProcessURLForEscapedPath(u, raw), want) << raw;
  }
  auto [u, err] = ParseURL("http://example.org/a%2Fb|c?q=1#f");
  const URL p = ProcessURLForEscapedPathURL(u, "http://example.org/a%2Fb|c?q=1#f");
  EXPECT_EQ(p.Opaque, "//example.org/a%2Fb|c");
  EXPECT_EQ(p.RequestURI(), "http://example.org/a%2Fb|c?q=1");
  EXPECT_EQ(p.String(), "http://example.org/a%2Fb|c?q=1#f");
}
