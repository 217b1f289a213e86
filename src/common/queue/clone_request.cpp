#include "common/queue/clone_request.h"

#include <charconv>

#include "common/log/log.h"
#include "common/utils/url.h"

namespace common::queue {

namespace log = common::log;

namespace {

// The copy keeps the path exactly as the source wrote it (escapes and all). A URL that no longer parses
// is kept as it is: callers expect a request, and sending it reports the problem.
std::string urlForClone(const std::string& raw) {
  auto [parsed, err] = utils::ParseURL(raw);
  if (err) return raw;
  return utils::ProcessURLForEscapedPath(parsed, raw);
}

// A signed 64-bit decimal number, nothing else around it (an optional leading sign allowed).
std::optional<int64_t> parseInt64(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ssl::Request> CloneRequest(const ssl::Request* req) {
  if (req == nullptr) {
    log::Error("Can't clone nil request");
    return std::nullopt;
  }
  int64_t bodySize = req->body ? static_cast<int64_t>(req->body->size()) : 0;
  bool headerUnparsed = false;
  if (bodySize < 1) {
    const std::string value = ssl::HeaderGet(req->headers, "Content-Length");
    if (!value.empty()) {
      if (auto parsed = parseInt64(value)) {
        bodySize = *parsed;
      } else {
        headerUnparsed = true;
        log::Errorf("Error parsing Content-Length header value when cloning request %s: %s", value,
                    "strconv.ParseInt: parsing " + log::Format("%q", value) + ": invalid syntax");
      }
    }
  }

  ssl::Request clone;
  clone.method = req->method;
  clone.url = urlForClone(req->url);
  clone.absoluteForm = req->absoluteForm;
  clone.displayURL = req->displayURL;
  clone.host = req->host;
  clone.headers = req->headers;
  // The body is immutable, so sharing it is the copy; the source can still be sent as it is.
  if (req->body && (headerUnparsed || bodySize != 0)) clone.body = req->body;
  clone.close = req->close;
  clone.pinnedAddresses = req->pinnedAddresses;  // a resend must reach the same validated addresses
  return clone;
}

}  // namespace common::queue
