#include "common/utils/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using common::utils::EncodeJson;
using common::utils::JsonNumberText;
using common::utils::ParseJson;
using common::utils::Value;

TEST(JsonNumberText, ShortestFormWithExponentOnlyOutsideRange) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},           {1, "1"},         {-2.5, "-2.5"},          {0.1, "0.1"},
      {1e20, "100000000000000000000"},      {1e21, "1e+21"},         {1e-6, "0.000001"},
      {1e-7, "1e-7"},     {1.5e-7, "1.5e-7"}, {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},          {5e-324, "5e-324"},
      {1716200000.123456, "1716200000.123456"}, {3.14159, "3.14159"}, {1e-10, "1e-10"},
      {-0.0, "-0"},       {-1e-7, "-1e-7"}, {0.000123, "0.000123"},  {1.25e19, "12500000000000000000"},
      {-9.5e-5, "-0.000095"}, {1e-100, "1e-100"}, {2.5e-300, "2.5e-300"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(JsonNumberText(v), want) << v;
}

TEST(EncodeJson, SortedKeysAndGoEscapes) {
  Value v = Value::object();
  v["b"] = "<a href=\"x\">&</a>";
  v["a"] = Value::array({1.0, true, nullptr, Value::object(), Value::array()});
  v["B"] = "line\nsep\u2028para\u2029tab\tctl\x01";
  v["\xC3\xA9"] = 1.0;
  auto [out, err] = EncodeJson(v);
  ASSERT_FALSE(err);
  EXPECT_EQ(out,
            "{\"B\":\"line\\nsep\\u2028para\\u2029tab\\tctl\\u0001\",\"a\":[1,true,null,{},[]],"
            "\"b\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"\xC3\xA9\":1}");
}

TEST(EncodeJson, InvalidUtf8BecomesReplacementCharacter) {
  Value v = std::string("a\xFF" "b\xC3" "c\xED\xA0\x80" "d");
  auto [out, err] = EncodeJson(v);
  ASSERT_FALSE(err);
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "d\"");
}

TEST(EncodeJson, NonFiniteNumbersAreAnError) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Value v = {{"x", Value::array({bad})}};
    EXPECT_TRUE(EncodeJson(v).err);
  }
}

TEST(ParseJson, NumbersAreDoublesAndErrorsAreValues) {
  auto [v, err] = ParseJson(R"({"step": 3, "big": 12345678901234567890, "f": 1.5})");
  ASSERT_FALSE(err);
  EXPECT_TRUE(v["step"].is_number_float());
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_EQ(EncodeJson(v).value, R"({"big":12345678901234567000,"f":1.5,"step":3})");
  EXPECT_EQ(ParseJson("").err.text, "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("{\"a\":").err.text, "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("<html>").err.text, "invalid character '<' looking for beginning of value");
}

namespace {

// An array nested `depth` levels deep, built without recursion.
Value nestedArrays(size_t depth) {
  Value root = Value::array();
  Value* at = &root;
  for (size_t i = 1; i < depth; ++i) {
    at->push_back(Value::array());
    at = &at->back();
  }
  return root;
}

}  // namespace

TEST(ParseJson, NestingBeyondTheLimitIsRefusedNotCrashed) {
  const size_t limit = common::utils::kMaxJsonDepth;
  for (size_t depth : {limit, limit + 1, size_t{1000000}}) {
    for (auto [open, close] : {std::pair<std::string, std::string>{"[", "]"}, {"{\"k\":", "}"}}) {
      std::string text;
      for (size_t i = 0; i < depth; ++i) text += open;
      text += "1";
      for (size_t i = 0; i < depth; ++i) text += close;
      auto [v, err] = ParseJson(text);
      if (depth <= limit) {
        EXPECT_FALSE(err) << depth << open << err.text;
      } else {
        EXPECT_EQ(err.text, "JSON nested deeper than 512 levels") << depth << open;
      }
      // A reply's first value keeps what is not too deep: the deep part stands as a marker, found by
      // any walk limited below the reading limit.
      auto [first, firstErr] = common::utils::ParseFirstJsonValue(text);
      EXPECT_FALSE(firstErr) << depth << open << firstErr.text;
      if (depth <= limit) {
        EXPECT_EQ(first, v) << depth << open;
      } else {
        EXPECT_TRUE(common::utils::JsonDeeperThan(first, limit - 1)) << depth << open;
      }
    }
  }
  // An unclosed run of brackets is refused at the limit too, before it is read to its end.
  EXPECT_TRUE(ParseJson(std::string(1000000, '[')).err);
}

TEST(ParseFirstJsonValue, TooDeepPartsAreSteppedOverAndTheRestKept) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "{\"k\":[";
  for (int i = 0; i < 200000; ++i) deep += "]}";
  const std::string text = R"({"data":{"items":[{"id":"good"},{"id":"deep","meta":)" + deep + R"(},{"id":"last"}]}})";
  auto [v, err] = common::utils::ParseFirstJsonValue(text);
  ASSERT_FALSE(err) << err.text;
  const auto& items = v["data"]["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], Value({{"id", "good"}}));
  EXPECT_TRUE(common::utils::JsonDeeperThan(items[1], 256));
  EXPECT_EQ(items[2], Value({{"id", "last"}}));
}

TEST(CountJsonElements, CountsTheListAtThePathAsFarAsTheTextGoes) {
  const std::vector<std::string_view> path{"data", "items"};
  struct Case {
    std::string text;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {R"({"data":{"items":[1,{"a":[2,3]},[4],"x"]}})", 4},
      {R"({"other":{"items":[1,2]},"data":{"more":[9,9,9],"items":[]}})", 0},
      {R"({"data":{"items":[{"id":"a"},{"id":"b"},{"id":"c)", 3},  // cut short inside the third
      {R"({"data":{"items":{"a":1}}})", std::nullopt},
      {R"({"items":[1,2]})", std::nullopt},
      {R"([{"data":{"items":[1]}}])", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(common::utils::CountJsonElements(c.text, path), c.want) << c.text;
}

TEST(ParseJson, InvalidEncodingBecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {R"(["\ud800"])", fffd},                            // lone high surrogate
      {R"(["a\udc00b"])", "a" + fffd + "b"},              // lone low surrogate
      {R"(["\ud800\u0041"])", fffd + "A"},                // high surrogate followed by no low one
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},        // a valid pair stays
      {R"(["\\ud800"])", "\\ud800"},                      // an escaped backslash, not an escape
      {"[\"a\xFF" "b\"]", "a" + fffd + "b"},              // raw byte that is never UTF-8
      {"[\"\xC3\"]", fffd},                               // truncated sequence
      {"[\"\xED\xA0\x80\"]", fffd + fffd + fffd},         // encoded surrogate
      {"[\"\xC3\xA9\"]", "\xC3\xA9"},                     // valid UTF-8 stays
  };
  for (const auto& [text, want] : cases) {
    for (auto parse : {&ParseJson, &common::utils::ParseFirstJsonValue}) {
      auto [v, err] = parse(text);
      ASSERT_FALSE(err) << text << ": " << err.text;
      EXPECT_EQ(v[0].get<std::string>(), want) << text;
    }
  }
  // Text that is not JSON stays refused, whatever its encoding.
  for (std::string bad : {"[\"\xFF\"", "{\"a\":}", "\xFF", "[\"\\ud800\" x]"}) EXPECT_TRUE(ParseJson(bad).err) << bad;
}

TEST(Json, WalksOverAMillionLevelsStopWithoutCrashing) {
  Value deep = nestedArrays(1000000);
  EXPECT_TRUE(common::utils::JsonDeeperThan(deep, common::utils::kMaxJsonDepth));
  EXPECT_FALSE(common::utils::JsonDeeperThan(nestedArrays(3), 3));
  EXPECT_TRUE(common::utils::JsonDeeperThan(nestedArrays(4), 3));
  EXPECT_GT(common::utils::JsonSizeHint(deep), 0u);
  auto [text, err] = EncodeJson(deep);
  EXPECT_EQ(err.text, "json: value nested too deep");
  Value object = {{"meta", std::move(deep)}};
  EXPECT_TRUE(EncodeJson(object).err);
  // At the limit the value is still written.
  EXPECT_FALSE(EncodeJson(nestedArrays(common::utils::kMaxJsonDepth)).err);
}
