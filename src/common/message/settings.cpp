/*
 * Each string is built on first use and then shared by reference.
 */
#include "common/message/settings.h"

namespace common::message {

const std::string& SupportEmail() {
  static const std::string v = "support@tessvale.com";
  return v;
}

const std::string& WebBaseUrl() {
  static const std::string v = "https://www.tessvale.com";
  return v;
}

}  // namespace common::message
