/*
 * Builds the object in one pass: a name's first field turns its null entry into an array, later
 * ones append.
 */
#include "common/message/headers_json.h"

namespace common::message {

utils::Value HeadersJson(const ssl::Headers& headers) {
  utils::Value out = utils::Value::object();
  for (const auto& f : headers) {
    utils::Value& list = out[f.name];
    if (list.is_null()) list = utils::Value::array();
    list.push_back(f.value);
  }
  return out;
}

}  // namespace common::message
