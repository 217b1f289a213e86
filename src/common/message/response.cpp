/*
 * Turns a received response into the JSON object that is reported, taking the body out of the
 * response on the way. The declared size and the byte limit first settle whether the body is kept
 * or replaced by a removal notice. The content coding, the sniffed type and the provided type then
 * decide whether it is written as text or as base64, and under which member. Size, headers and
 * timing are added last, whatever became of the body.
 */
#include "common/message/response.h"

#include <cmath>
#include <cstdlib>

#include "common/log/log.h"
#include "common/message/headers_json.h"
#include "common/message/settings.h"
#include "common/message/sniff.h"
#include "common/utils/base64.h"
#include "common/utils/strings.h"
#include "common/utils/utils.h"

namespace common::message {

using utils::Value;

namespace {


bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Strict check: the lead byte fixes the length, and the decoded value must need that length. C0 80
// fails at its lead byte; E0 80 80 decodes to 0, below 0x800, and fails the range test. Surrogates
// and a sequence cut off at the end fail too; empty text passes.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

// The detected type of the kept body: a recognised content coding as it stands, else the sniffed type.
std::string detectedBodyContentType(const std::string& contentEncoding, std::string_view body) {
  if (!utils::TrimSpace(contentEncoding).empty()) {
    for (const auto ce : valid_content_encodings) {
      if (contentEncoding == ce) return contentEncoding;
    }
  }
  return DetectContentType(body);
}

// A substring test with case folded, so "Application/JSON; charset=utf-8" counts as
// application/json.
bool isValidProvidedContentType(const std::string& providedContentType) {
  if (utils::TrimSpace(providedContentType).empty()) return false;
  const std::string ct = utils::AsciiLower(providedContentType);
  for (const auto t : valid_content_types) {
    if (contains(ct, utils::AsciiLower(t))) return true;
  }
  return false;
}

// Milliseconds of the proxy's own delay, as seconds; 0 when absent or not a finite number.
double proxyDelay(const ssl::Headers& headers) {
  const std::string v = ssl::HeaderGet(headers, "Tessvale-Ostrel-Request-Delay-Ms");
  if (v.empty()) return 0;
  const char* begin = v.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise reject a good value.
  errno = 0;
  const double ms = std::strtod(begin, &end);
  // Only a whole-text decimal or hexadecimal float; no blanks, no "inf"/"nan": anything else is not a delay.
  const bool whole = end == begin + v.size() && !v.empty() && v.find_first_of(" \t\n\r\v\f") == std::string::npos;
  if (!whole || !std::isfinite(ms) || errno == ERANGE) {
    common::log::Debug("Can't convert proxy delay to type float");
    return 0;
  }
  return ms / 1000;
}

}  // namespace

Value TransformLargeResponse(ssl::Response* resp, double requestTimestamp, double responseTimestamp,
                             const std::string& tlsVersionName, int64_t maxBytes) {
  namespace log = common::log;
  if (resp == nullptr) return nullptr;
  Value m = Value::object();
  m["status"] = static_cast<double>(resp->statusCode);
  std::string reason = resp->status;
  const std::string code = std::to_string(resp->statusCode) + " ";
  // "200 OK" with code 200 becomes "OK"; a status without the blank after the number stays as it
  // is.
  if (const size_t at = reason.find(code); at != std::string::npos) reason.erase(at, code.size());
  m["reason"] = std::move(reason);

  log::Debug("Reading response body");
  // What a read under the limit would have returned: the first min(size, limit) bytes, and whether the
  // limit was used up before the stream (or its failure) ended.
  const int64_t limit = std::max<int64_t>(maxBytes, 0);
  const int64_t size = std::max<int64_t>(resp->bodySize, static_cast<int64_t>(resp->body.size()));
  const int64_t readCount = std::min(size, limit);
  log::Debugf("Read %d bytes for body", readCount);
  // Reaching the limit exactly counts as over it: with a limit of 1048576, a body of 1048576 bytes
  // is removed and one of 1048575 is kept.
  const bool limitReached = readCount >= limit;
  // A body kept shorter than what was read (a transport limit below maxBytes) cannot be shown whole.
  const bool truncatedByTransport = static_cast<int64_t>(resp->body.size()) < readCount;

  std::string kept;
  if (readCount == 0 && (resp->bodyClosed || resp->bodyErr.text == "http: read on closed response body")) {
    // A body closed before it was read (a redirect) is simply empty.
  } else if (resp->bodyErr && !limitReached) {
    // A failure is reported only while the limit was not used up; otherwise the limit message
    // below takes its place. The partial bytes are dropped in both cases.
    m["body_removed"] = true;
    m["body_error"] = resp->bodyErr.text + ".  Please contact support " + SupportEmail();
  } else if (limitReached || truncatedByTransport) {
    log::Debug("Reached max limit on body");
    m["body_removed"] = true;
    m["body_error"] = "Maximum body size of 1MB reached";
  } else {
    kept = std::move(resp->body);
    kept.resize(static_cast<size_t>(readCount));
  }
  resp->body.clear();
  resp->body.shrink_to_fit();

  const std::string contentEncoding = ssl::HeaderGet(resp->headers, "Content-Encoding");
  const std::string providedContentType = ssl::HeaderGet(resp->headers, "Content-Type");
  // A removed body is sniffed as empty text, so without a recognised coding it still yields an
  // empty `body` member.
  std::string detected = detectedBodyContentType(contentEncoding, kept);
  // The provided text type wins only if neither type contains the other and the bytes are valid
  // UTF-8. Real gzip data stays binary here, because its second byte, 8B, cannot start a
  // character.
  if (!contains(detected, providedContentType) && !contains(providedContentType, detected) &&
      contains(providedContentType, "text") && validUtf8(kept)) {
    detected = providedContentType;
  }
  log::Debugf("Found a %s content encoding", detected);

  if (contains(detected, "text")) {
    m["body"] = std::move(kept);
  } else if (contains(detected, "zip")) {
    m["raw_body"] = utils::Base64Encode(kept);
    m["body_encoding"] = "base64+gzip";
  } else if (contains(detected, "deflate")) {
    m["raw_body"] = utils::Base64Encode(kept);
    m["body_encoding"] = "base64+deflate";
  } else if (isValidProvidedContentType(providedContentType)) {
    m["body"] = std::move(kept);
  } else {
    m["body_encoding"] = "base64";
    // Text that is already base64 is stored unchanged, so `body_encoding` holds in both branches
    // without encoding twice.
    if (utils::IsStdBase64(kept)) {
      m["body"] = std::move(kept);
    } else {
      m["body"] = utils::Base64Encode(kept);
    }
  }

  m["size_bytes"] = static_cast<double>(size);
  m["headers"] = HeadersJson(resp->headers);
  const double responseTs = requestTimestamp > responseTimestamp ? utils::NowUnixSeconds() : responseTimestamp;
  m["timestamp"] = responseTs;
  // The proxy's delay is moved onto the request time: sent at 100, answered at 101.5 with a delay
  // of 250 ms gives 1.25 seconds.
  m["response_time"] = responseTs - (requestTimestamp + proxyDelay(resp->headers));
  m["tls_version_name"] = tlsVersionName;
  return m;
}

}  // namespace common::message
