// Set-Cookie and Cookie header parsing, written by hand after RFC 6265 section 5.2 (the lenient algorithm
// user agents apply), with the control-character rule of its successor draft so that no stored cookie can
// smuggle line breaks into a later request's headers.
#include <cctype>
#include <cstdint>

#include "common/utils/strings.h"
#include "ostrel/cookies/cookie_jar.h"

namespace ostrel {
namespace {


// Bytes are read as unsigned char, so UTF-8 bytes of 0x80 and above do not turn negative and count
// as below 0x20. A tab is let through.
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}


// Max-Age (RFC 6265 section 5.2.2): a leading "-" or digit, then digits only; anything else is ignored.
bool parseMaxAge(std::string_view v, int64_t& out) {
  if (v.empty()) return false;
  bool negative = v.front() == '-';
  std::string_view rest = negative ? v.substr(1) : v;
  if (rest.empty() && !negative) return false;
  int64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    // Once n reaches INT64_MAX / 10 further digits are dropped, so n * 10 + 9 still fits in
    // int64_t. The loop goes on checking them, so a letter after a long run of digits still
    // rejects the value.
    if (n < INT64_MAX / 10) n = n * 10 + (c - '0');  // absurdly large values saturate
  }
  if (negative && rest.empty()) return false;
  // "0" and "-5" both give -1, because 0 in HttpCookie::MaxAge already means that no Max-Age was
  // given; "3600" gives 3600.
  out = (negative || n == 0) ? -1 : n;  // zero or less: expire now
  return true;
}

}  // namespace

std::optional<HttpCookie> ParseSetCookie(std::string_view line) {
  std::string_view rest = line;
  size_t semi = rest.find(';');
  // Without a ";" semi is npos: substr then takes the whole line and the attribute loop below does
  // not run.
  std::string_view pair = rest.substr(0, semi);
  rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = common::utils::TrimBlanks(pair.substr(0, eq));
  std::string_view value = common::utils::TrimBlanks(pair.substr(eq + 1));
  if (name.empty() || hasControl(name) || hasControl(value)) return std::nullopt;

  HttpCookie c;
  c.Name = name;
  c.Value = value;
  c.Raw = line;
  // semi tells whether the previous piece ended at a ";", so the text after the last one is read
  // too. A line ending in ";" yields one empty piece, which is skipped.
  while (semi != std::string_view::npos) {
    semi = rest.find(';');
    std::string_view av = common::utils::TrimBlanks(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (!av.empty()) {
      size_t aeq = av.find('=');
      std::string attr = common::utils::AsciiLower(common::utils::TrimBlanks(av.substr(0, aeq)));
      std::string_view val = aeq == std::string_view::npos ? std::string_view{} : common::utils::TrimBlanks(av.substr(aeq + 1));
      // A repeated attribute overwrites the earlier one. A date or Max-Age that does not parse
      // leaves the value set before it, an empty Domain is ignored, and an empty Path clears an
      // earlier Path.
      if (attr == "expires") {
        c.RawExpires = val;
        if (auto t = ParseCookieDate(val)) c.Expires = *t;
      } else if (attr == "max-age") {
        int64_t secs;
        if (parseMaxAge(val, secs)) c.MaxAge = secs;
      } else if (attr == "domain") {
        if (!val.empty()) c.Domain = val;
      } else if (attr == "path") {
        c.Path = val;
      } else if (attr == "secure") {
        c.Secure = true;
      } else if (attr == "httponly") {
        c.HttpOnly = true;
      } else if (attr == "samesite") {
        std::string mode = common::utils::AsciiLower(val);
        // SameSite with no value or an unknown one gives SameSiteDefaultMode, which stays distinct
        // from SameSiteNotGiven for a line without the attribute.
        c.SameSite = mode == "lax"      ? SameSiteLaxMode
                     : mode == "strict" ? SameSiteStrictMode
                     : mode == "none"   ? SameSiteNoneMode
                                        : SameSiteDefaultMode;
      } else {
        if (!c.Unparsed) c.Unparsed.emplace();
        c.Unparsed->emplace_back(av);
      }
    }
  }
  return c;
}

std::vector<HttpCookie> ParseCookieHeader(std::string_view line) {
  std::vector<HttpCookie> out;
  while (true) {
    size_t semi = line.find(';');
    std::string_view part = common::utils::TrimBlanks(line.substr(0, semi));
    if (!part.empty()) {
      // A part without "=" is kept as a name with an empty value, whereas ParseSetCookie rejects
      // such a pair.
      size_t eq = part.find('=');
      std::string_view name = common::utils::TrimBlanks(part.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : common::utils::TrimBlanks(part.substr(eq + 1));
      if (!name.empty() && !hasControl(name) && !hasControl(value)) {
        HttpCookie c;
        c.Name = name;
        c.Value = value;
        out.push_back(std::move(c));
      }
    }
    if (semi == std::string_view::npos) break;
    line.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace ostrel
