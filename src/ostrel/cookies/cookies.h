#pragma once
// Cookies carried from one test step to the next: the service sends the collection so far with each work
// item, the step's request gets the ones that apply to its URL, and the cookies set by the response are
// merged in and handed back in the result.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ssl/http.h"
#include "common/utils/error.h"
#include "common/utils/json.h"
#include "ostrel/cookies/cookie_jar.h"

namespace ostrel {

// The cookie record as the service knows it: the origin, the place in the origin's order, and the cookie
// with its fields flattened into the record.
struct _Cookie {
  std::string URL;  // origin: scheme://host[:port] for response cookies; as sent by the service otherwise
  int64_t Index = 0;
  HttpCookie Cookie;
};

// Origin text -> cookie name -> record. Each origin holds at most one record per name.
using CookieMap = std::map<std::string, std::map<std::string, _Cookie>>;

// Order of records by Index, ascending; equal Index values have no defined order.
struct ByIndex {
  bool operator()(const _Cookie& a, const _Cookie& b) const { return a.Index < b.Index; }
};

// Reads the work item's `cookies` (a JSON array; the caller treats a non-array as a fault of the item).
// Keys match field names case-insensitively; a field of the wrong JSON type keeps its zero value and the
// rest is still read; a non-RFC 3339 Expires empties the whole map. Indexes are reassigned per origin.
CookieMap deserializeCookies(const common::utils::Value& list);

// The jar with every record loaded for its origin, in Index order; null for an empty map. The failure is
// always empty. An origin that is not an absolute http(s) URL contributes nothing to the jar.
common::utils::Result<std::unique_ptr<CookieJar>> createCookieJar(const CookieMap& cookies);

// Adds the response's Set-Cookie cookies under the origin of the request it answers
// (response.request.url), replacing records of the same name; returns `cookies`.
CookieMap& mergeResponseCookies(CookieMap& cookies, const common::ssl::Response& response);

// Every record of every origin, sorted ByIndex.
std::vector<_Cookie> convertCookiesToList(const CookieMap& cookies);

// Wire form of one record: an object with the keys "URL", "Index", "Name", "Value", "Path", "Domain",
// "Expires" (RFC 3339), "RawExpires", "MaxAge", "Secure", "HttpOnly", "SameSite", "Raw", "Unparsed".
common::utils::Value CookieToValue(const _Cookie& c);
// The list as a JSON array of records (the `cookies` member of a result's response).
common::utils::Value CookiesToValue(const std::vector<_Cookie>& list);

// scheme + "://" + host (with the port when the URL has one) of an absolute URL; "" when it has no
// scheme. Userinfo is left out.
std::string CookieOrigin(std::string_view url);

}  // namespace ostrel
