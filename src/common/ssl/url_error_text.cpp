// The URL-level wrapper of a failed request's error (`Get "http://host/": <text>`): the operation name
// it starts with, the text with it, and the error without it.
#include <string>
#include <string_view>

#include "common/ssl/client.h"
#include "common/ssl/internal.h"
#include "common/utils/strings.h"

namespace common::ssl {

std::string URLOpName(const std::string& method) {
  if (method.empty()) return "Get";
  return method.substr(0, 1) + utils::AsciiLower(std::string_view(method).substr(1));
}

std::string URLErrorText(const utils::Error& err) {
  if (err.urlOp.empty()) return err.text;
  std::string quoted = "\"";
  for (char c : err.url) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return err.urlOp + " " + quoted + ": " + err.text;
}

utils::Error UnwrapURLError(utils::Error err) {
  if (err.urlOp.empty()) return err;
  // A failure passed on from an earlier exchange may carry the wrapper in its text as well.
  const std::string prefix = err.urlOp + " \"" + err.url + "\": ";
  if (err.text.starts_with(prefix)) err.text.erase(0, prefix.size());
  err.urlOp.clear();
  err.url.clear();
  return err;
}

}  // namespace common::ssl
