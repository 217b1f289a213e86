#pragma once
// HTTP cookies (RFC 6265) and the per-step cookie jar.
//
// No maintained C++ cookie jar exists, so this one is written by hand for the agent: it follows RFC 6265
// section 5 (domain matching, host-only cookies, default path and path matching, Secure only over https,
// Max-Age before Expires, the order of section 5.4) and refuses Domain attributes that are public
// suffixes, using libpsl's list (the newer of the built-in list and the system's publicsuffix package).
//
// A jar belongs to one step and is used from that step's thread only; it is not synchronised.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// An instant with the zone offset it was written in, so a time read as RFC 3339 text is written back in
// the same form. Covers the years 1 to 9999, which system_clock cannot.
struct CookieTime {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unixSeconds = kZeroUnixSeconds;
  int32_t nanos = 0;          // 0 .. 999999999
  int32_t offsetSeconds = 0;  // zone offset east of UTC; 0 is written as "Z"

  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  static CookieTime FromSystem(std::chrono::system_clock::time_point t);
  // Same instant (offsets ignored).
  friend bool operator==(const CookieTime& a, const CookieTime& b) {
    return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
  }
  friend bool Before(const CookieTime& a, const CookieTime& b) {
    return a.unixSeconds < b.unixSeconds || (a.unixSeconds == b.unixSeconds && a.nanos < b.nanos);
  }
};

// RFC 3339 with fractional seconds when there are any ("2006-01-02T15:04:05.5Z", "...+02:00").
std::string FormatRFC3339(const CookieTime& t);
// Strict RFC 3339 (date, "T", time, optional fraction, "Z" or +hh:mm / -hh:mm); nullopt when malformed.
std::optional<CookieTime> ParseRFC3339(std::string_view text);
// The cookie-date algorithm of RFC 6265 section 5.1.1 (accepts RFC 1123, RFC 850 and asctime forms and
// their common misspellings); nullopt when the text holds no valid date.
std::optional<CookieTime> ParseCookieDate(std::string_view text);

// SameSite attribute values.
enum : int64_t { SameSiteNotGiven = 0, SameSiteDefaultMode = 1, SameSiteLaxMode = 2, SameSiteStrictMode = 3,
                 SameSiteNoneMode = 4 };

// One cookie with the attributes of its Set-Cookie line.
struct HttpCookie {
  std::string Name;
  std::string Value;
  std::string Path;    // Path attribute, "" when none
  std::string Domain;  // Domain attribute as received, "" when none
  CookieTime Expires;  // zero when none or unparseable
  std::string RawExpires;  // the Expires attribute as received
  int64_t MaxAge = 0;  // 0: no Max-Age; < 0: delete now (Max-Age 0 or less); > 0: seconds
  bool Secure = false;
  bool HttpOnly = false;
  int64_t SameSite = SameSiteNotGiven;
  std::string Raw;  // the whole Set-Cookie line
  std::optional<std::vector<std::string>> Unparsed;  // attribute pairs not recognised; nullopt when none
};

// Parses one Set-Cookie line by RFC 6265 section 5.2. nullopt when the line holds no cookie (no "=" in
// the first pair, an empty name, or control characters in name or value).
std::optional<HttpCookie> ParseSetCookie(std::string_view line);
// Parses the name=value pairs of one Cookie request header line; pairs with an empty name or control
// characters are skipped. Only Name and Value are set.
std::vector<HttpCookie> ParseCookieHeader(std::string_view line);

class CookieJar {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `clock` (tests) replaces the system clock for expiry and creation times.
  explicit CookieJar(Clock clock = {});

  // Stores `cookies` as received from `url` (an absolute http or https URL; others are ignored), in
  // order: a cookie replaces the stored one of the same name, domain and path (keeping its creation
  // time), an expired one (Max-Age <= 0, Expires in the past) removes it, and a cookie whose Domain
  // attribute does not domain-match the host or is a public suffix is dropped. One call gives all its
  // cookies the same creation time.
  void SetCookies(std::string_view url, const std::vector<HttpCookie>& cookies);

  // The cookies to send to `url` (only Name and Value set): unexpired, domain and path matching, Secure
  // ones only for https; longer paths first, then earlier creation, then order of storing.
  std::vector<HttpCookie> Cookies(std::string_view url);

  // The value of the Cookie header for `url`: "a=1; b=2", "" when no cookie applies.
  std::string CookieHeader(std::string_view url);

 private:
  struct Entry {
    std::string name, value, domain, path;
    bool secure = false, httpOnly = false, persistent = false, hostOnly = false;
    int64_t sameSite = 0;
    CookieTime expires;
    CookieTime creation;
    uint64_t seq = 0;
  };
  CookieTime now() const;

  Clock clock;
  std::vector<Entry> entries;
  uint64_t nextSeq = 0;
};

}  // namespace ostrel
