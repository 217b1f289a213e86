#include "common/utils/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
