#pragma once
// Media type and disposition parsing (RFC 2045 section 5.1, RFC 2183, RFC 2231 parameter continuations) with
// the failure texts the service shows in results; it decides here whether a body is a form or a multipart
// stream and what a part's names are.
#include <map>
#include <string>
#include <string_view>

#include "common/utils/error.h"

namespace common::message {

struct MediaType {
  std::string type;                           // lower-cased, e.g. "multipart/form-data" or "form-data"
  std::map<std::string, std::string> params;  // names lower-cased
};

// On a parameter failure the type is still returned (params empty) beside the failure, so the body can still be
// classified.
utils::Result<MediaType> ParseMediaType(std::string_view v);

}  // namespace common::message
