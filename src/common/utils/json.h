#pragma once
// The dynamic JSON value of work items, result items and service replies. Every number read from
// outside is held as a 64-bit double, as the service's JSON is defined; std::map keeps members in
// ascending byte order, which the wire form needs.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/utils/error.h"

namespace common::utils {

using Value = nlohmann::json;

// Parses JSON text; integers become doubles. A syntax error is returned as an Error (kind Other)
// whose text reads like "invalid character ..." / "unexpected end of JSON input".
Result<Value> ParseJson(std::string_view text);

// The wire form: compact, members in ascending byte order, "<", ">", "&", U+2028 and U+2029 escaped
// as \u003c \u003e \u0026 \u2028 \u2029, invalid UTF-8 replaced by U+FFFD, numbers in the shortest
// form that reads back to the same double (no exponent for 1e-6 <= |x| < 1e21). NaN and infinities are
// an encoding error; `out` is then unspecified.
Error EncodeJson(const Value& v, std::string& out);
Result<std::string> EncodeJson(const Value& v);

// About how many bytes EncodeJson writes for `v`, to size the output once: large bodies otherwise
// grow the buffer by doubling, copying and faulting in fresh pages at every step.
size_t JsonSizeHint(const Value& v);

// The shortest decimal form of a double used by EncodeJson (no NaN/Inf check).
std::string JsonNumberText(double v);

}  // namespace common::utils
