/*
 * Validates request methods and field names against the HTTP token set and handles header lists as
 * plain ordered vectors. Lookups scan the list from the front and compare names without regard to
 * case, so repeated fields and their original spelling survive. Nothing here keeps state; callers
 * own the lists.
 */
#include "common/ssl/http.h"
#include "common/utils/strings.h"

#include <cctype>

namespace common::ssl {

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // A byte of 0x80 or above matches nothing here, so non-ASCII names and methods are refused.
  return c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

utils::Error CheckMethod(const std::string& method) {
  if (IsToken(method)) return {};
  return utils::MakeError(utils::ErrorKind::ClientProtocol, "net/http: invalid method \"" + method + "\"");
}

std::string CanonicalHeaderKey(std::string_view name) {
  // A name holding a character outside the token set is not a field name to canonicalise: it stays unchanged.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  // Each hyphen starts a new capital and all other letters are lowered: "x-REQUEST-id" becomes
  // "X-Request-Id".
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::vector<std::string> HeaderValues(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : h) {
    if (utils::EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

std::string HeaderGet(const Headers& h, std::string_view name) {
  for (const auto& f : h) {
    if (utils::EqualFold(f.name, name)) return f.value;
  }
  // An absent field and one with an empty value look the same here; HeaderHas tells them apart.
  return "";
}

bool HeaderHas(const Headers& h, std::string_view name) {
  for (const auto& f : h) {
    if (utils::EqualFold(f.name, name)) return true;
  }
  return false;
}

// The new field goes to the end of the list, even when the old one stood earlier.
void HeaderSet(Headers& h, std::string_view name, std::string value) {
  HeaderDel(h, name);
  h.push_back({std::string(name), std::move(value)});
}

void HeaderDel(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const HeaderField& f) { return utils::EqualFold(f.name, name); });
}

}  // namespace common::ssl
