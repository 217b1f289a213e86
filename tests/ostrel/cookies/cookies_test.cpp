/*
 * Tests a cookie store from three sides: records read from JSON and written back, the jar built
 * from them for requests, and Set-Cookie headers merged in from a response. The state passed
 * between these is a map from origin to records keyed by cookie name, so an origin holds one
 * record per name. Index carries the order in which records arrived, and several expected numbers
 * follow from how it is assigned. Results are checked through the map, the flattened list or the
 * jar's Cookie header.
 */
#include "ostrel/cookies/cookies.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/utils/json.h"
#include "support/log_capture.h"

namespace {

using testsupport::LogCapture;

using common::utils::ParseJson;
using common::utils::Value;
using ostrel::CookieMap;

Value json(std::string_view text) {
  // EXPECT is used because the fatal ASSERT macros need a function returning void; after a parse
  // error the caller goes on with whatever value came back.
  auto [v, err] = ParseJson(text);
  EXPECT_FALSE(err) << err.text << " in " << text;
  return v;
}

common::ssl::Response responseSetting(std::string url, std::vector<std::string> setCookies) {
  common::ssl::Response r;
  r.request.url = std::move(url);
  // A header of another name comes first, so the merge has to pick cookies by header name and not
  // by position.
  r.headers.push_back({"Content-Type", "text/plain"});
  for (auto& line : setCookies) r.headers.push_back({"Set-Cookie", std::move(line)});
  return r;
}

std::vector<std::pair<std::string, int64_t>> namesAndIndexes(const std::vector<ostrel::_Cookie>& list) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& c : list) out.emplace_back(c.Cookie.Name, c.Index);
  return out;
}

TEST(DeserializeCookies, ReadsRecordsCaseInsensitivelyAndKeepsTheLaterOfTwoNames) {
  auto map = ostrel::deserializeCookies(json(R"([
    {"url": "https://example.com", "name": "a", "VALUE": "1", "Index": 7, "Secure": true, "unknown": [1]},
    {"URL": "https://example.com", "Name": "b", "Value": "2"},
    {"URL": "https://example.com", "Name": "a", "Value": "3", "Path": "/p", "MaxAge": 60, "SameSite": 2}
  ])"));
  // Checked before the lookup below, because operator[] would create a missing origin and hide its
  // absence.
  ASSERT_EQ(map.size(), 1u);
  const auto& origin = map["https://example.com"];
  ASSERT_EQ(origin.size(), 2u);
  const auto& a = origin.at("a");
  EXPECT_EQ(a.Cookie.Value, "3");
  EXPECT_EQ(a.Cookie.Path, "/p");
  EXPECT_FALSE(a.Cookie.Secure);  // the later record replaced the first one whole
  EXPECT_EQ(a.Cookie.MaxAge, 60);
  EXPECT_EQ(a.Cookie.SameSite, 2);
  EXPECT_EQ(a.Index, 2);  // the origin held two records when it came
  EXPECT_EQ(origin.at("b").Index, 1);
}

TEST(DeserializeCookies, WrongFieldTypeCostsOnlyThatField) {
  LogCapture log;
  auto map = ostrel::deserializeCookies(json(R"([
    {"URL": "http://h.test", "Name": "a", "Value": "1", "MaxAge": "10", "Secure": 1, "Unparsed": ["x", 5]},
    {"URL": "http://h.test", "Name": "b", "Value": "2", "MaxAge": 10.5},
    {"URL": "http://h.test", "Name": "c", "Value": "3", "HttpOnly": true},
    7, null
  ])"));
  const auto& origin = map["http://h.test"];
  ASSERT_EQ(origin.size(), 3u);
  EXPECT_EQ(origin.at("a").Cookie.Value, "1");
  EXPECT_EQ(origin.at("a").Cookie.MaxAge, 0);
  EXPECT_FALSE(origin.at("a").Cookie.Secure);
  // An element of the wrong type becomes an empty string and is not dropped, so the list keeps its
  // length of two.
  EXPECT_EQ(origin.at("a").Cookie.Unparsed, (std::vector<std::string>{"x", ""}));
  // 10.5 is not cut to 10: a fraction counts as a wrong type and leaves the field at 0.
  EXPECT_EQ(origin.at("b").Cookie.MaxAge, 0);
  EXPECT_TRUE(origin.at("c").Cookie.HttpOnly);
  // The two non-records become empty records of the empty origin, as the service's list had them.
  EXPECT_EQ(map[""].size(), 1u);
  EXPECT_NE(log.All().find("[DEBUG] TypeError when unmarshalling, skipping field: "), std::string::npos);
}

TEST(DeserializeCookies, BadExpiresEmptiesTheWholeMap) {
  // A number, a word, a timestamp with a space in place of the T, and an object. Unlike the wrong
  // types above, each of these also discards the good record "ok" that precedes it.
  for (std::string_view expires : {"0", "\"yesterday\"", "\"2021-06-09 10:18:14Z\"", "{}"}) {
    LogCapture log;
    auto map = ostrel::deserializeCookies(json(std::string(R"([{"URL":"http://h.test","Name":"ok","Value":"1"},)") +
                                               R"({"URL":"http://h.test","Name":"a","Expires":)" +
                                               std::string(expires) + "}]"));
    EXPECT_TRUE(map.empty()) << expires;
    EXPECT_NE(log.All().find("[ERROR] Could not deserialize cookie JSON: "), std::string::npos) << expires;
  }
  // Null is the accepted way to say that there is no expiry, so the record survives, under the
  // empty origin since it has no URL.
  EXPECT_EQ(ostrel::deserializeCookies(json(R"([{"Name":"a","Expires":null}])")).size(), 1u);
}

TEST(CookieWireForm, WritesBackWhatWasRead) {
  // The keys stand in byte order, the order in which the encoder writes them, so the texts can be
  // compared whole. The fraction .25 and the offset +01:00 must also survive, which rules out
  // converting Expires to UTC.
  const std::string record =
      R"({"Domain":"example.com","Expires":"2030-01-02T03:04:05.25+01:00","HttpOnly":true,"Index":0,)"
      R"("MaxAge":0,"Name":"sid","Path":"/","Raw":"sid=x; Domain=example.com","RawExpires":"Wed, 02 Jan 2030 02:04:05 GMT",)"
      R"("SameSite":3,"Secure":true,"URL":"https://www.example.com","Unparsed":["Priority=High"],"Value":"x"})";
  auto map = ostrel::deserializeCookies(json("[" + record + "]"));
  auto [text, err] = common::utils::EncodeJson(ostrel::CookiesToValue(ostrel::convertCookiesToList(map)));
  ASSERT_FALSE(err);
  EXPECT_EQ(text, "[" + record + "]");

  // A record with just a name shows the defaults: an unset Unparsed is written as null, not as an
  // empty array, and an unset Expires as the first instant of year 1.
  ostrel::_Cookie bare;
  bare.Cookie.Name = "n";
  auto [bareText, err2] = common::utils::EncodeJson(ostrel::CookieToValue(bare));
  ASSERT_FALSE(err2);
  EXPECT_EQ(bareText,
            R"({"Domain":"","Expires":"0001-01-01T00:00:00Z","HttpOnly":false,"Index":0,"MaxAge":0,"Name":"n",)"
            R"("Path":"","Raw":"","RawExpires":"","SameSite":0,"Secure":false,"URL":"","Unparsed":null,"Value":""})");
}

TEST(CreateCookieJar, LoadsEachOriginInIndexOrder) {
  // An empty map gives no jar at all, so callers must be ready for a null pointer.
  EXPECT_EQ(ostrel::createCookieJar({}).value, nullptr);

  auto map = ostrel::deserializeCookies(json(R"([
    {"URL": "https://example.com", "Name": "second", "Value": "2"},
    {"URL": "https://example.com", "Name": "first", "Value": "1"},
    {"URL": "https://example.com", "Name": "secret", "Value": "s", "Secure": true},
    {"URL": "https://example.com", "Name": "gone", "Value": "g", "Expires": "2001-01-01T00:00:00Z"},
    {"URL": "http://other.test:8080", "Name": "o", "Value": "3", "Domain": "other.test"},
    {"URL": "%zz", "Name": "broken", "Value": "4"}
  ])"));
  // The service's own Index decides the order within an origin.
  map["https://example.com"]["first"].Index = -1;
  // The origin "%zz" cannot be parsed as a URL, yet it raises no error and does not keep the other
  // origins from loading. The record "gone" expired in 2001 and is missing from the headers below.
  auto [jar, err] = ostrel::createCookieJar(map);
  ASSERT_FALSE(err);
  ASSERT_NE(jar, nullptr);
  EXPECT_EQ(jar->CookieHeader("https://example.com/any"), "first=1; second=2; secret=s");
  EXPECT_EQ(jar->CookieHeader("http://example.com/"), "first=1; second=2");  // Secure needs https
  // The Domain attribute opens the cookie to subdomains, and the port 8080 of the origin that set
  // it plays no part in the match.
  EXPECT_EQ(jar->CookieHeader("http://www.other.test/"), "o=3");
}

TEST(MergeResponseCookies, IndexesContinueAfterTheOriginsRecords) {
  auto map = ostrel::deserializeCookies(json(R"([{"URL": "https://example.com:8443", "Name": "old", "Value": "0"}])"));
  // The origin is cut from the request URL: path and query go, the port stays, so these cookies
  // join the record "old".
  auto resp = responseSetting("https://example.com:8443/login?x=1",
                              {"new1=a; Path=/", "not a cookie", "new2=b; HttpOnly"});
  ostrel::mergeResponseCookies(map, resp);
  auto list = ostrel::convertCookiesToList(map);
  // An index is the origin's record count at that moment plus the cookie's position among the
  // parsed ones. new1 gets 1 + 0 = 1; the malformed line takes no position; new2 gets 2 + 1 = 3.
  // Indexes therefore rise but may leave gaps.
  EXPECT_EQ(namesAndIndexes(list), (std::vector<std::pair<std::string, int64_t>>{{"old", 0}, {"new1", 1}, {"new2", 3}}));
  EXPECT_EQ(list[2].URL, "https://example.com:8443");
  EXPECT_EQ(list[2].Cookie.Raw, "new2=b; HttpOnly");
  EXPECT_TRUE(list[2].Cookie.HttpOnly);
  EXPECT_FALSE(list[2].Cookie.Unparsed);

  CookieMap fresh;
  ostrel::mergeResponseCookies(fresh, responseSetting("http://h.test/", {"a=1", "b=2", "c=3"}));
  // The same sum from an empty origin: 0 + 0, 1 + 1, 2 + 2.
  EXPECT_EQ(namesAndIndexes(ostrel::convertCookiesToList(fresh)),
            (std::vector<std::pair<std::string, int64_t>>{{"a", 0}, {"b", 2}, {"c", 4}}));
  EXPECT_EQ(fresh.begin()->first, "http://h.test");

  // A response without cookies changes nothing, and creates no origin.
  CookieMap none;
  ostrel::mergeResponseCookies(none, responseSetting("http://h.test/", {}));
  EXPECT_TRUE(none.empty());
  auto before = ostrel::convertCookiesToList(map).size();
  // The origin exists here, so this covers the other half of the rule: its stored records stay
  // when a response sets none.
  ostrel::mergeResponseCookies(map, responseSetting("https://example.com:8443/", {}));
  EXPECT_EQ(ostrel::convertCookiesToList(map).size(), before);
}

TEST(MergeResponseCookies, ReplacesARecordOfTheSameName) {
  auto map = ostrel::deserializeCookies(json(R"([{"URL": "http://h.test", "Name": "sid", "Value": "old"}])"));
  ostrel::mergeResponseCookies(map, responseSetting("http://h.test/x", {"sid=new; Max-Age=0"}));
  auto list = ostrel::convertCookiesToList(map);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Cookie.Value, "new");
  // Max-Age=0 is stored as -1, since 0 already stands for a record without the attribute. The
  // record stays in the map with its new value and is not removed.
  EXPECT_EQ(list[0].Cookie.MaxAge, -1);
  // The count is taken while the old record is still there, so the index is 1 + 0 = 1 although the
  // origin ends with one record.
  EXPECT_EQ(list[0].Index, 1);
}

}  // namespace
