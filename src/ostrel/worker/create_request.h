#pragma once
// Pieces of request construction that need no network: header values from the work item, the Host
// override, the agent's User-Agent, and the base64 rule for binary bodies. Worker::createRequest
// (create_request.cpp) puts them together.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ssl/http.h"
#include "common/utils/json.h"

namespace ostrel {

// Header name (spelling kept) to its values, in the order of the work item's `headers` object.
using HeaderValueMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One header value from a JSON array element: a string as it is, null as "", anything else as its
// compact JSON text (5 -> "5", true -> "true").
std::string getStringValue(const common::utils::Value& v);

// The work item's `headers` object as header values: a string gives one value, an array one value per
// element, null one empty value, any other type no value (the header is then not sent). Throws
// WorkItemFault when `headers` is not an object.
HeaderValueMap transferMapToValues(const common::utils::Value& headers);

// Removes every entry whose lowered name is "host" and returns the first value of one that had a value
// (the Host override), or nothing.
std::optional<std::string> findWeirdHostHeaders(HeaderValueMap& headers);

// The values of the entry named exactly `name` (no case folding: the test's own spelling is kept), or null.
std::vector<std::string>* ExactHeader(HeaderValueMap& headers, std::string_view name);
// Replaces the entry named exactly `name` (or appends one) with `values`.
void SetExactHeader(HeaderValueMap& headers, std::string_view name, std::vector<std::string> values);
// Removes the entry named exactly `name`.
void DelExactHeader(HeaderValueMap& headers, std::string_view name);

// One header field per value, entries in order.
common::ssl::Headers FlattenHeaders(const HeaderValueMap& headers);

// The agent's User-Agent for a step without one of its own.
std::string AgentUserAgent(bool remoteMode, const std::string& version, const std::string& internalVersion);
// The agent's version ("1.22") and the build's source revision (may be empty).
const std::string& AgentVersion();
const std::string& AgentInternalVersion();


}  // namespace ostrel
