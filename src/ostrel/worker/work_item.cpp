/*
 * Looks up keys in a work item's JSON and checks the type found there before handing the value on.
 * The typed readers all go through Member, which folds "not an object" and "no such key" into one
 * null pointer, so they differ only in how they treat a JSON null. A mismatch ends in
 * ThrowTypeFault, while the two log helpers at the end fall back to a fixed text instead. Strings
 * and booleans come back as copies, but objects and arrays as pointers into the caller's item.
 */
#include "ostrel/worker/work_item.h"

#include "common/log/arg.h"

namespace ostrel {

std::string JsonTypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "binary";
  }
}

// The text carries the type found but not the value, so a wrongly typed key does not put its
// content in the log: a number under "url" reads as want string, got number.
void ThrowTypeFault(std::string_view key, std::string_view want, const Value& got) {
  throw WorkItemFault(common::log::Format("work item key %q: want %s, got %s", key, want, JsonTypeName(got)));
}

// A key holding JSON null still gives a non-null pointer; callers test is_null() themselves. The
// pointer lasts only as long as that element stays in `obj`.
const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool Present(const Value& obj, std::string_view key) {
  const Value* v = Member(obj, key);
  return v && !v->is_null();
}

// An empty string counts as present and comes back as "", not as nothing.
std::optional<std::string> StringOrAbsent(const Value& obj, std::string_view key) {
  const Value* v = Member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) ThrowTypeFault(key, "string", *v);
  return v->get<std::string>();
}

std::optional<bool> BoolOrAbsent(const Value& obj, std::string_view key) {
  const Value* v = Member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) ThrowTypeFault(key, "boolean", *v);
  return v->get<bool>();
}

const Value* ObjectOrAbsent(const Value& obj, std::string_view key) {
  const Value* v = Member(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) ThrowTypeFault(key, "object", *v);
  return v;
}

Value* ObjectOrAbsent(Value& obj, std::string_view key) {
  // The cast to const selects the other overload; without it this one would call itself forever.
  // Dropping const again is sound because `obj` came in as mutable.
  return const_cast<Value*>(ObjectOrAbsent(static_cast<const Value&>(obj), key));
}

const Value* ArrayOrAbsent(const Value& obj, std::string_view key) {
  const Value* v = Member(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) ThrowTypeFault(key, "array", *v);
  return v;
}

std::optional<std::string> StringStrict(const Value& obj, std::string_view key) {
  const Value* v = Member(obj, key);
  if (!v) return std::nullopt;
  // With no null test before it, {"passphrase": null} faults here, where StringOrAbsent would
  // return nothing.
  if (!v->is_string()) ThrowTypeFault(key, "string", *v);
  return v->get<std::string>();
}

std::optional<bool> BoolStrict(const Value& obj, std::string_view key) {
  const Value* v = Member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) ThrowTypeFault(key, "boolean", *v);
  return v->get<bool>();
}

const Value* ArrayStrict(const Value& obj, std::string_view key) {
  const Value* v = Member(obj, key);
  if (!v) return nullptr;
  if (!v->is_array()) ThrowTypeFault(key, "array", *v);
  return v;
}

std::string ItemText(const Value& obj, std::string_view key) {
  const Value* v = Member(obj, key);
  if (!v) return "";
  // Encoding a string as JSON would add quotes, so it is returned directly.
  if (v->is_string()) return v->get<std::string>();
  auto text = common::utils::EncodeJson(*v);
  return text.err ? "" : text.value;
}

std::string ToLogText(const MaskedItem& m) {
  static constexpr const char* kMasked = "********";
  // Copying walks the whole item: one nested beyond what the agent walks is not printed.
  if (common::utils::JsonDeeperThan(m.item, common::utils::kMaxJsonDepth)) return "<unprintable work item>";
  const Value* shown = &m.item;
  // Declared outside the branch because `shown` may point to it until the encoding below.
  Value copy;
  if (m.item.is_object() && (m.item.contains("clientCertificateKey") || m.item.contains("passphrase"))) {
    copy = m.item;
    for (const char* key : {"clientCertificateKey", "passphrase"}) {
      // The contains() test keeps operator[] from adding a key the item never had.
      if (copy.contains(key)) copy[key] = kMasked;
    }
    shown = &copy;
  }
  auto text = common::utils::EncodeJson(*shown);
  return text.err ? "<unprintable work item>" : text.value;
}

}  // namespace ostrel
