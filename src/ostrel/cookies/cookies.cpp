/*
 * Carries a cookie collection through one round: JSON records become a map by origin and name, the
 * map fills a CookieJar for sending, Set-Cookie headers of the response are merged into the map,
 * and the map is flattened to a list and written as JSON again. The map sorts by text, so the
 * intended order lives in each record's Index, which is assigned on reading and merging and put
 * back into effect by sorting with ByIndex. Bad input is mostly passed over; an unreadable Expires
 * discards the whole list.
 */
#include "ostrel/cookies/cookies.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

#include "common/log/log.h"
#include "common/utils/strings.h"
#include "common/utils/url.h"

namespace ostrel {
namespace {

using common::utils::Value;

// Kinds not listed share the name "number", so messages do not tell integers from fractions.
const char* jsonTypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "number";
  }
}

// Reads one record, field by field. A value of the wrong JSON type leaves its field at the zero value and
// is remembered in `typeError` (the first one only); an Expires that is not RFC 3339 text is returned as
// the failure that spoils the whole list.
struct RecordReader {
  std::optional<std::string> typeError;
  // Setting this does not stop the reading; deserializeCookies looks at it after the last record
  // and then drops them all.
  std::optional<std::string> fatal;

  void wrongType(const Value& v, std::string_view field, std::string_view type) {
    if (!typeError)
      typeError = "json: cannot unmarshal " + std::string(jsonTypeName(v)) + " into field _Cookie." +
                  std::string(field) + " of type " + std::string(type);
  }
  void text(const Value& v, std::string_view field, std::string& out) {
    if (v.is_string()) {
      // A null leaves out as it was, which is the zero value in a fresh record, and is not counted
      // as a type error.
      out = v.get<std::string>();
    } else if (!v.is_null()) {
      wrongType(v, field, "string");
    }
  }
  void integer(const Value& v, std::string_view field, int64_t& out) {
    if (v.is_null()) return;
    if (v.is_number()) {
      double d = v.get<double>();
      // 2^63 itself is out of range; every double below it fits.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        // The checks above must come first, because converting a double outside the int64_t range
        // is undefined. 3.0 is accepted as 3, while 3.5 is a type error.
        out = static_cast<int64_t>(d);
        return;
      }
    }
    wrongType(v, field, "int64");
  }
  void boolean(const Value& v, std::string_view field, bool& out) {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else if (!v.is_null()) {
      wrongType(v, field, "bool");
    }
  }
  void list(const Value& v, std::optional<std::vector<std::string>>& out) {
    if (v.is_null()) {
      // Null and an empty array stay distinct: the first gives nullopt, the second an empty
      // vector.
      out.reset();
      return;
    }
    if (!v.is_array()) {
      wrongType(v, "Unparsed", "[]string");
      return;
    }
    out.emplace();
    for (const auto& item : v) {
      // The slot is added before the item is read, so an item of the wrong type leaves an empty
      // string and the others keep their positions.
      out->emplace_back();
      text(item, "Unparsed", out->back());
    }
  }
  void time(const Value& v, CookieTime& out) {
    if (v.is_null()) return;
    if (!v.is_string()) {
      if (!fatal) fatal = "Time.UnmarshalJSON: input is not a JSON string";
      return;
    }
    auto t = ParseRFC3339(v.get_ref<const std::string&>());
    if (!t) {
      if (!fatal) fatal = "parsing time \"" + v.get<std::string>() + "\" as RFC 3339: invalid time";
      return;
    }
    out = *t;
  }

  _Cookie read(const Value& v) {
    _Cookie r;
    // A null or non-object entry still yields a record, one with empty URL and name, and
    // deserializeCookies files it under those empty keys.
    if (v.is_null()) return r;
    if (!v.is_object()) {
      if (!typeError) typeError = std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into _Cookie";
      return r;
    }
    HttpCookie& c = r.Cookie;
    // Unknown keys are ignored. Keys that differ only in case write to the same field, in the
    // order of iteration.
    for (const auto& [key, field] : v.items()) {
      if (common::utils::EqualFold(key, "URL")) text(field, "URL", r.URL);
      else if (common::utils::EqualFold(key, "Index")) integer(field, "Index", r.Index);
      else if (common::utils::EqualFold(key, "Name")) text(field, "Name", c.Name);
      else if (common::utils::EqualFold(key, "Value")) text(field, "Value", c.Value);
      else if (common::utils::EqualFold(key, "Path")) text(field, "Path", c.Path);
      else if (common::utils::EqualFold(key, "Domain")) text(field, "Domain", c.Domain);
      else if (common::utils::EqualFold(key, "Expires")) time(field, c.Expires);
      else if (common::utils::EqualFold(key, "RawExpires")) text(field, "RawExpires", c.RawExpires);
      else if (common::utils::EqualFold(key, "MaxAge")) integer(field, "MaxAge", c.MaxAge);
      else if (common::utils::EqualFold(key, "Secure")) boolean(field, "Secure", c.Secure);
      else if (common::utils::EqualFold(key, "HttpOnly")) boolean(field, "HttpOnly", c.HttpOnly);
      else if (common::utils::EqualFold(key, "SameSite")) integer(field, "SameSite", c.SameSite);
      else if (common::utils::EqualFold(key, "Raw")) text(field, "Raw", c.Raw);
      else if (common::utils::EqualFold(key, "Unparsed")) list(field, c.Unparsed);
    }
    return r;
  }
};

}  // namespace

std::string CookieOrigin(std::string_view url) {
  auto [u, err] = common::utils::ParseURL(url);
  if (err || u.Scheme.empty()) return "";
  return u.Scheme + "://" + u.Host;
}

CookieMap deserializeCookies(const Value& list) {
  CookieMap cookies;
  if (!list.is_array()) return cookies;
  RecordReader reader;
  std::vector<_Cookie> records;
  records.reserve(list.size());
  // One reader serves the whole list, so the first error is kept across records, not per record.
  for (const auto& v : list) records.push_back(reader.read(v));
  if (reader.fatal) {
    common::log::Error("Could not deserialize cookie JSON: ", *reader.fatal);
    return {};
  }
  if (reader.typeError) common::log::Debug("TypeError when unmarshalling, skipping field: ", *reader.typeError);
  for (auto& r : records) {
    auto& origin = cookies[r.URL];
    // The Index that was sent is replaced by the position in the list. For names a, b, a in one
    // origin, the second a finds two records, gets Index 2 and replaces the first, so it now sorts
    // after b with Index 1.
    r.Index = static_cast<int64_t>(origin.size());
    std::string name = r.Cookie.Name;
    origin[name] = std::move(r);
  }
  return cookies;
}

common::utils::Result<std::unique_ptr<CookieJar>> createCookieJar(const CookieMap& cookies) {
  if (cookies.empty()) return {};
  auto jar = std::make_unique<CookieJar>();
  for (const auto& [origin, byName] : cookies) {
    auto [u, err] = common::utils::ParseURL(origin);
    if (err) continue;
    std::vector<_Cookie> records;
    records.reserve(byName.size());
    for (const auto& [name, r] : byName) records.push_back(r);
    // The map hands the records out by name; sorting restores their order. It matters because the
    // cookies of one SetCookies call share a creation time, so for paths of equal length the order
    // of storing decides what is sent first.
    std::stable_sort(records.begin(), records.end(), ByIndex{});
    std::vector<HttpCookie> list;
    list.reserve(records.size());
    for (auto& r : records) list.push_back(std::move(r.Cookie));
    jar->SetCookies(origin, list);
  }
  return {std::move(jar), {}};
}

CookieMap& mergeResponseCookies(CookieMap& cookies, const common::ssl::Response& response) {
  const std::string origin = CookieOrigin(response.request.url);
  int64_t p = 0;
  for (const auto& field : response.headers) {
    if (!common::utils::EqualFold(field.name, "Set-Cookie")) continue;
    auto parsed = ParseSetCookie(field.value);
    if (!parsed) continue;
    // The origin's entry is created only once a cookie has parsed, so a response without usable
    // cookies adds no empty origin to the map.
    auto& records = cookies[origin];
    _Cookie r;
    r.URL = origin;
    // p grows with each cookie and the number of records never shrinks, so later cookies of a
    // response get higher values. Two new cookies in an empty origin get 0 and 2; the gap does not
    // matter, as ByIndex only compares.
    r.Index = p + static_cast<int64_t>(records.size());
    r.Cookie = std::move(*parsed);
    std::string name = r.Cookie.Name;
    records[name] = std::move(r);
    ++p;
  }
  return cookies;
}

std::vector<_Cookie> convertCookiesToList(const CookieMap& cookies) {
  std::vector<_Cookie> list;
  for (const auto& [origin, byName] : cookies)
    for (const auto& [name, r] : byName) list.push_back(r);
  // Index counts per origin, so records of different origins interleave: those with 0 come first,
  // then those with 1. The stable sort keeps equal ones in order of origin and name.
  std::stable_sort(list.begin(), list.end(), ByIndex{});
  return list;
}

Value CookieToValue(const _Cookie& r) {
  const HttpCookie& c = r.Cookie;
  Value v = Value::object();
  v["URL"] = r.URL;
  v["Index"] = static_cast<double>(r.Index);
  v["Name"] = c.Name;
  v["Value"] = c.Value;
  v["Path"] = c.Path;
  v["Domain"] = c.Domain;
  // A cookie without an expiry is written as "0001-01-01T00:00:00Z", which ParseRFC3339 reads back
  // as the zero time.
  v["Expires"] = FormatRFC3339(c.Expires);
  v["RawExpires"] = c.RawExpires;
  v["MaxAge"] = static_cast<double>(c.MaxAge);
  v["Secure"] = c.Secure;
  v["HttpOnly"] = c.HttpOnly;
  v["SameSite"] = static_cast<double>(c.SameSite);
  v["Raw"] = c.Raw;
  if (c.Unparsed) {
    Value list = Value::array();
    for (const auto& s : *c.Unparsed) list.push_back(s);
    v["Unparsed"] = std::move(list);
  } else {
    // Null rather than an empty array, so that RecordReader::list restores nullopt.
    v["Unparsed"] = nullptr;
  }
  return v;
}

Value CookiesToValue(const std::vector<_Cookie>& list) {
  Value out = Value::array();
  for (const auto& r : list) out.push_back(CookieToValue(r));
  return out;
}

}  // namespace ostrel
