#include "common/ssl/pem.h"

#include <gtest/gtest.h>

using common::ssl::FirstPemBlock;

TEST(FirstPemBlock, TakesTheFirstBlockThatDecodes) {
  struct Case {
    std::string data;
    std::optional<std::pair<std::string, std::string>> want;  // label, decoded body
  };
  const Case cases[] = {
      {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", {{"CERTIFICATE", "hello"}}},
      {"# roots\r\n-----BEGIN CERTIFICATE-----\r\naGVs\r\nbG8h\r\n-----END CERTIFICATE-----", {{"CERTIFICATE", "hello!"}}},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\naGk=\n"
       "-----END RSA PRIVATE KEY-----\n",
       {{"RSA PRIVATE KEY", "hi"}}},
      {"-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n", {{"B", "hi"}}},
      {"-----BEGIN A-----\naGk\n-----END A-----\n", std::nullopt},        // not a whole base64 group
      {"-----BEGIN A-----\naG=k\n-----END A-----\n", std::nullopt},        // data after padding
      {"-----BEGIN A-----\naGk=\n-----END B-----\n", std::nullopt},        // END of another label
      {"-----BEGIN A-----\naGk=\n", std::nullopt},                         // no END line
      {"no block at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto block = FirstPemBlock(c.data);
    ASSERT_EQ(block.has_value(), c.want.has_value()) << c.data;
    if (block) {
      EXPECT_EQ(block->type, c.want->first) << c.data;
      EXPECT_EQ(block->der, c.want->second) << c.data;
    }
  }
}
