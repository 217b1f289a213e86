#pragma once
// Values that the message texts point users to. Set during start-up, before any worker runs; only read
// afterwards.
#include <string>

namespace common::message {

// Address named in the text of a response body that could not be read.
void SetSupportEmail(std::string address);
const std::string& SupportEmail();

// The service's web site; "/docs/errors", "/support/kb/ssl-error" and "/configure" are appended to it.
void SetWebBaseUrl(std::string url);
const std::string& WebBaseUrl();

}  // namespace common::message
