#pragma once
// Values that the message texts point users to: the service's own addresses, fixed for every agent.
#include <string>

namespace common::message {

// Address named in the text of a response body that could not be read.
const std::string& SupportEmail();

// The service's web site; "/docs/errors", "/support/kb/ssl-error" and "/configure" are appended to it.
const std::string& WebBaseUrl();

}  // namespace common::message
