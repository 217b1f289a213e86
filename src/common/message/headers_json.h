#pragma once
// Header fields as the service's request and response objects show them.
#include "common/ssl/http.h"
#include "common/utils/json.h"

namespace common::message {

// Fields grouped by name as the message holds them (name as written), values in order: {"Name": ["v1", "v2"]}.
utils::Value HeadersJson(const ssl::Headers& headers);

}  // namespace common::message
