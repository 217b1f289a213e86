#include "common/utils/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using common::utils::Base64Encode;
using common::utils::DecodeStdBase64;
using common::utils::IsStdBase64;

// The test and the decoder follow one rule; the decoded bytes where the text decodes.
TEST(Base64, StandardAlphabetWithPaddingAndSkippedLineBreaks) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},          {"QQ==", "A"},         {"QUI=", "AB"},         {"QUJD", "ABC"},
      {"QU\r\nJD", "ABC"}, {"QQ=\n=", "A"},     {"QUI=\r\n", "AB"},     {"aGVsbG8=\r\n", "hello"},
      {"QQ=", std::nullopt},   {"Q===", std::nullopt},  {"QQ==QQ==", std::nullopt}, {"QUJ", std::nullopt},
      {"QU JD", std::nullopt}, {"-_==", std::nullopt},  {"QUJD=", std::nullopt},    {"aG=k", std::nullopt},
      {"a-_b", std::nullopt},  {"a===", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(DecodeStdBase64(text), bytes) << text;
    EXPECT_EQ(IsStdBase64(text), bytes.has_value()) << text;
  }
}

TEST(Base64, EncodesEveryTailLengthAndRoundTrips) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("A"), "QQ==");
  EXPECT_EQ(Base64Encode("AB"), "QUI=");
  EXPECT_EQ(Base64Encode("ABC"), "QUJD");
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(DecodeStdBase64(Base64Encode(all)), all);
}

}  // namespace
