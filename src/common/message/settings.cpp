#include "common/message/settings.h"

namespace common::message {
namespace {
std::string& supportEmail() {
  static std::string v = "support@tessvale.com";
  return v;
}
std::string& webBaseUrl() {
  static std::string v = "https://www.tessvale.com";
  return v;
}
}  // namespace

void SetSupportEmail(std::string address) { supportEmail() = std::move(address); }
const std::string& SupportEmail() { return supportEmail(); }
void SetWebBaseUrl(std::string url) { webBaseUrl() = std::move(url); }
const std::string& WebBaseUrl() { return webBaseUrl(); }

}  // namespace common::message
