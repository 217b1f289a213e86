// Time texts of cookies: RFC 3339 for the service's records and the cookie-date algorithm of RFC 6265
// section 5.1.1 for Expires attributes. Written by hand because the instants of cookie records reach
// back to the year 1, beyond what the standard clocks and their formatters cover.
#include <array>
#include <cctype>
#include <cstdio>

#include "ostrel/cookies/cookie_jar.h"

namespace ostrel {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the very end. 1970-01-01 becomes year 1969 with doy 306, era 4 and yoe 369; doe
  // is then 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// Inverse of daysFromCivil: it finds the 400-year era, the year in it, then the March-based day
// and month. Negative day counts work because era is rounded down, which keeps doe within 0 to
// 146096.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March, so 0 is March and 11 is February; the last line moves January and
  // February back into the following calendar year.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// m must be 1 to 12, since it indexes the table. Both parsers make sure of that before they call.
int daysInMonth(int64_t y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// Rounds towards minus infinity where C++ division rounds towards zero. One second before 1970
// gives day -1 and second 86399, that is 23:59:59 of the day before, rather than day 0 with a
// negative time.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // pos moves only on success, but out may already hold part of a number on failure, so callers
  // must not use it then.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isDigit(s[pos + i])) return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

CookieTime CookieTime::FromSystem(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  CookieTime c;
  c.unixSeconds = floorDiv(ns, 1000000000);
  // The floored seconds keep nanos in 0 to 999999999 for times before 1970 as well: -1 ns becomes
  // second -1 with 999999999 ns.
  c.nanos = static_cast<int32_t>(ns - c.unixSeconds * 1000000000);
  c.offsetSeconds = 0;
  return c;
}

std::string FormatRFC3339(const CookieTime& t) {
  // The stored instant is UTC, so the offset is added to get the wall-clock time that is printed
  // beside it.
  const int64_t local = t.unixSeconds + t.offsetSeconds;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const Civil c = civilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out = buf;
  if (t.nanos != 0) {
    // 500000000 prints as ".500000000" and is cut to ".5". The zeros can be stripped without a
    // check for the point because nanos is not zero, so some other digit stops the loop.
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the divisions work on a positive number: -19800 gives
    // "-05:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

std::optional<CookieTime> ParseRFC3339(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  // One position moves through the text, and the chain stops at the first mismatch, so the numbers
  // are read only after all of them have been set.
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, day) || !expect(s, pos, 'T') || !digits(s, pos, 2, hour) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, minute) || !expect(s, pos, ':') || !digits(s, pos, 2, second))
    return std::nullopt;
  // The month is tested before daysInMonth uses it as an index. Second 60 is refused, so leap
  // seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is 0
    // and further digits are accepted but add nothing, which also keeps the sum within int32_t.
    int64_t scale = 100000000;
    while (pos < s.size() && isDigit(s[pos])) {
      nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  CookieTime t;
  // The offset is subtracted to reach UTC: 02:00:00+02:00 is the same instant as 00:00:00Z. It is
  // also stored, so FormatRFC3339 can write the local form again.
  t.unixSeconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

std::optional<CookieTime> ParseCookieDate(std::string_view text) {
  // RFC 6265 section 5.1.1: split into date-tokens at delimiters, then take the first token that fits
  // each of time, day of month, month and year, in that order of tests.
  auto isDelimiter = [](unsigned char c) {
    // ":" is not a delimiter, so a time stays one token, while "-" is, so "06-Nov-94" splits into
    // day, month and year.
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  };
  // 1*max DIGIT at the start, then a non-digit or the end; min digits at least.
  auto leadingNumber = [](std::string_view tok, size_t min, size_t max, int& out) {
    size_t n = 0;
    out = 0;
    while (n < tok.size() && isDigit(tok[n])) {
      // Too many digits reject the token instead of cutting it short: "1994" fails with a maximum
      // of 2 and so cannot be taken for the day.
      if (++n > max) return false;
      out = out * 10 + (tok[n - 1] - '0');
    }
    return n >= min;
  };
  auto timeToken = [&](std::string_view tok, int& h, int& m, int& s) {
    int* fields[] = {&h, &m, &s};
    size_t pos = 0;
    for (int f = 0; f < 3; ++f) {
      size_t n = 0;
      *fields[f] = 0;
      // Up to three digits are read so that a field of three can be seen and refused below.
      while (pos < tok.size() && isDigit(tok[pos]) && n < 3) {
        *fields[f] = *fields[f] * 10 + (tok[pos] - '0');
        ++pos;
        ++n;
      }
      if (n < 1 || n > 2) return false;
      if (f < 2) {
        if (pos >= tok.size() || tok[pos] != ':') return false;
        ++pos;
      }
    }
    return pos == tok.size() || !isDigit(tok[pos]);
  };
  static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  bool foundTime = false, foundDay = false, foundMonth = false, foundYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && isDelimiter(static_cast<unsigned char>(text[pos]))) ++pos;
    size_t start = pos;
    while (pos < text.size() && !isDelimiter(static_cast<unsigned char>(text[pos]))) ++pos;
    std::string_view tok = text.substr(start, pos - start);
    if (tok.empty()) continue;
    int a, b, c, v;
    // In "Sun, 06 Nov 1994 08:49:37 GMT" the token "Sun" fits nothing and is passed over, "06" is
    // the day, "Nov" the month and "1994" the year. Once a part is found, later tokens are no
    // longer tried for it.
    if (!foundTime && timeToken(tok, a, b, c)) {
      foundTime = true;
      hour = a, minute = b, second = c;
    } else if (!foundDay && leadingNumber(tok, 1, 2, v)) {
      foundDay = true;
      day = v;
    } else if (!foundMonth && tok.size() >= 3) {
      std::string lower;
      // Three letters decide, in any case, so "November" matches too. The cast matters because
      // tolower is undefined for negative char values.
      for (size_t i = 0; i < 3; ++i) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(tok[i])));
      for (size_t i = 0; i < months.size(); ++i) {
        if (months[i] == lower) {
          foundMonth = true;
          month = static_cast<int>(i) + 1;
        }
      }
      // Until the month is found, tokens of three or more characters end up in this branch, so a
      // four-digit year standing before the month has to be tried here.
      if (!foundMonth && !foundYear && leadingNumber(tok, 2, 4, v)) {
        foundYear = true;
        year = v;
      }
    } else if (!foundYear && leadingNumber(tok, 2, 4, v)) {
      foundYear = true;
      year = v;
    }
  }
  // Short years are completed: 94 becomes 1994 and 24 becomes 2024. This must come before the
  // check against 1601, which would refuse them.
  if (foundYear && year >= 70 && year <= 99) year += 1900;
  if (foundYear && year >= 0 && year <= 69) year += 2000;
  if (!foundTime || !foundDay || !foundMonth || !foundYear) return std::nullopt;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (day > daysInMonth(year, month)) return std::nullopt;
  CookieTime t;
  // The time is taken as UTC; a zone name in the text has no effect.
  t.unixSeconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  t.nanos = 0;
  t.offsetSeconds = 0;
  return t;
}

}  // namespace ostrel
