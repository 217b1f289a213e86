#pragma once
// Typed reads of a work item. The service's JSON is trusted for its shape only as far as each key's
// rule allows: a value of another type under a key whose rule says "fault" throws WorkItemFault, which
// ends the step in the worker's fault handler without a result item. Every other deviation (absent,
// null where null counts as absent) is answered with the key's default.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/utils/json.h"

namespace ostrel {

using common::utils::Value;

// A work item holds a wrong JSON type under a key the worker reads.
class WorkItemFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The JSON type name used in fault texts ("string", "number", "boolean", "null", "object", "array").
std::string JsonTypeName(const Value& v);

// The value under `key` of an object, or null when `obj` is not an object or lacks the key.
const Value* Member(const Value& obj, std::string_view key);

// True when `key` is present with a non-null value.
bool Present(const Value& obj, std::string_view key);

// Rule "absent or null counts as absent; any other type is a fault".
std::optional<std::string> StringOrAbsent(const Value& obj, std::string_view key);
std::optional<bool> BoolOrAbsent(const Value& obj, std::string_view key);
// The object under `key`, or null when absent/null; a non-object is a fault.
const Value* ObjectOrAbsent(const Value& obj, std::string_view key);
Value* ObjectOrAbsent(Value& obj, std::string_view key);
// The array under `key`, or null when absent/null; a non-array is a fault.
const Value* ArrayOrAbsent(const Value& obj, std::string_view key);

// Rule "absent gives nothing; present with any other type, null included, is a fault".
std::optional<std::string> StringStrict(const Value& obj, std::string_view key);
std::optional<bool> BoolStrict(const Value& obj, std::string_view key);
const Value* ArrayStrict(const Value& obj, std::string_view key);

// Throws the fault for `key` holding `got` where `want` was expected.
[[noreturn]] void ThrowTypeFault(std::string_view key, std::string_view want, const Value& got);

// A value for log lines: a string as it is, anything else as its JSON text ("" when absent).
std::string ItemText(const Value& obj, std::string_view key);

// The work item for log lines, as JSON text with clientCertificateKey and passphrase masked.
struct MaskedItem {
  const Value& item;
};
std::string ToLogText(const MaskedItem& m);
inline const char* LogFieldName(const MaskedItem&) { return "item"; }

}  // namespace ostrel
