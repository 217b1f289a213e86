#pragma once
// The dynamic JSON value of work items, result items and service replies. Every number read from
// outside is held as a 64-bit double, as the service's JSON is defined; std::map keeps members in
// ascending byte order, which the wire form needs.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/error.h"

namespace common::utils {

using Value = nlohmann::json;

// The deepest nesting of arrays and objects the agent reads or walks. Real work items and replies stay
// within a few dozen levels; anything deeper is refused where it comes in, so that no walk over a value
// (copy, comparison, encoding, size estimate) can exhaust a thread's stack.
constexpr size_t kMaxJsonDepth = 512;

// Parses JSON text; integers become doubles. A syntax error is returned as an Error (kind Other)
// whose text reads like "invalid character ..." / "unexpected end of JSON input"; nesting deeper than
// kMaxJsonDepth is an error too. Text that is JSON except for its encoding is read leniently: raw bytes
// that are not UTF-8 and escaped lone surrogates ("\ud800") become U+FFFD, so one bad string never
// loses the rest of a reply.
Result<Value> ParseJson(std::string_view text);
// The same for the first JSON value of `text`; whatever follows it is not read (a streamed reply may
// carry trailing bytes). An array or object nested deeper than kMaxJsonDepth does not refuse the whole
// text here: it is stepped over without being built and stands as a binary value, so that a reply's
// other parts still count and the part holding it is refused alone (JsonDeeperThan finds it with any
// limit below kMaxJsonDepth).
Result<Value> ParseFirstJsonValue(std::string_view text);

// The number of elements of the array reached from the top-level object by the member names of
// `path` ({"data", "items"}: text["data"]["items"]), read as far as `text` is JSON: a text cut short
// gives the elements it holds. None when the text holds no such array. Nothing is built.
std::optional<size_t> CountJsonElements(std::string_view text, const std::vector<std::string_view>& path);

// True when `v` nests arrays and objects more than `limit` levels deep (a scalar is level 0, [] is 1).
// Stops descending at the limit, so it is safe on any value.
bool JsonDeeperThan(const Value& v, size_t limit);

// The wire form: compact, members in ascending byte order, "<", ">", "&", U+2028 and U+2029 escaped
// as \u003c \u003e \u0026 \u2028 \u2029, invalid UTF-8 replaced by U+FFFD, numbers in the shortest
// form that reads back to the same double (no exponent for 1e-6 <= |x| < 1e21). NaN and infinities, and
// nesting deeper than kMaxJsonDepth, are an encoding error; `out` is then unspecified.
Error EncodeJson(const Value& v, std::string& out);
Result<std::string> EncodeJson(const Value& v);

// About how many bytes EncodeJson writes for `v`, to size the output once: large bodies otherwise
// grow the buffer by doubling, copying and faulting in fresh pages at every step. Levels deeper than
// kMaxJsonDepth are not counted.
size_t JsonSizeHint(const Value& v);

// Appends `s` as a JSON string, quoted and escaped exactly as EncodeJson writes strings.
void AppendJsonString(std::string_view s, std::string& out);

// The shortest decimal form of a double used by EncodeJson (no NaN/Inf check), appended or returned.
void AppendJsonNumber(double v, std::string& out);
std::string JsonNumberText(double v);

// What kind of value `v` is, as texts about a reply of the wrong shape name it: "a list", "a text",
// "a boolean", "a number", "an object" or "null".
std::string JsonKindText(const Value& v);

}  // namespace common::utils
