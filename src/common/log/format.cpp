// Print and printf rendering of log lines and of the texts the service shows. Written by hand: the log's texts are part of what operators
// grep for, and no formatting library reproduces these verbs and the print rule's blanks.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/log/arg.h"

namespace common::log {
namespace {

// Writes the fewest digits that still read back as the same double. The failure code of to_chars
// is not looked at, so the text must fit the 64 bytes: the fixed form is asked for only after
// FloatText has bounded the exponent, as large doubles would need over 300 characters.
std::string shortest(double v, std::chars_format fmt) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

// Appends a control character (C0 or DEL) as its escape ("\\n", "\\x1b"); false for any other byte.
bool appendControlEscape(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  switch (c) {
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\a': out += "\\a"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\v': out += "\\v"; return true;
    default:
      // Bytes from 0x80 up also give false, so UTF-8 sequences pass through both callers
      // unchanged.
      if (c >= 0x20 && c != 0x7f) return false;
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      return true;
  }
}

// Escapes the quote and the backslash itself and leaves control characters to appendControlEscape,
// so a"b becomes "a\"b".
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (!appendControlEscape(out, c)) {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Widths count bytes, so a two-byte character such as the micro sign uses up two columns. A text
// that is already wide enough is returned whole, never cut, and the -1 of a missing width changes
// nothing.
std::string pad(std::string s, int width, bool left, bool zero) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  size_t fill = static_cast<size_t>(width) - s.size();
  if (left) return s + std::string(fill, ' ');
  if (zero) {
    // Zeros go between the sign and the digits: "-42" at width 5 becomes "-0042".
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.insert(at, std::string(fill, '0'));
  }
  return std::string(fill, ' ') + s;
}

std::string fixed(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  if (n < 0) return "";
  // snprintf returns the length it needed, not what it stored. A precision of 600 therefore lands
  // here and is rendered again into a string of exactly that size, plus one byte for the
  // terminating NUL that the resize drops.
  if (n >= static_cast<int>(sizeof buf)) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", precision, v);
    big.resize(static_cast<size_t>(n));
    return big;
  }
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero must leave before the logarithm below: log10(0) is minus infinity, which has no int
  // value.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // %v: shortest digits; exponent form when the exponent is below -4 or at least 21.
  int exp10 = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  std::string sci = shortest(v, std::chars_format::scientific);
  size_t e = sci.find('e');
  // The exponent in the rendered text replaces the log10 estimate, which may be off by one near a
  // power of ten. stoi accepts the sign, so "+21" gives 21 and "-07" gives -7.
  if (e != std::string::npos) exp10 = std::stoi(sci.substr(e + 1));
  if (exp10 < -4 || exp10 >= 21) {
    // The exponent has at least two digits: 1e+21, 1e-07.
    std::string mant = sci.substr(0, e);
    std::string ex = sci.substr(e + 1);
    char sign = ex[0];
    std::string digits = ex.substr(1);
    if (digits.size() < 2) digits = "0" + digits;
    return mant + "e" + sign + digits;
  }
  // Only exponents from -4 to 20 get here: 0.0001 stays "0.0001", while 0.00001 has left above as
  // "1e-05".
  return shortest(v, std::chars_format::fixed);
}

// Below one second a single unit with a fraction is used, from there on hours, minutes and
// seconds: 1500000 ns gives "1.5ms" and 90 seconds give "1m30s".
std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t valid, whose magnitude does not fit
  // the signed type.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    // v/unit with the fraction's trailing zeros dropped
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest) {
      std::string f = std::to_string(rest);
      int digits = 0;
      for (uint64_t x = unit; x > 1; x /= 10) ++digits;
      // The remainder needs its leading zeros back before it can be a fraction. For 1050000 ns in
      // milliseconds the rest is 50000 and the unit has 6 digits, so "050000" is built and trimmed
      // to "05", giving "1.05".
      f = std::string(static_cast<size_t>(digits) - f.size(), '0') + f;
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = frac(u, 1000) + "\xC2\xB5s";
    else out = frac(u, 1000000) + "ms";
  } else {
    uint64_t hours = u / 3600000000000ULL;
    uint64_t rest = u % 3600000000000ULL;
    uint64_t minutes = rest / 60000000000ULL;
    rest %= 60000000000ULL;
    std::string secs = frac(rest, 1000000000ULL) + "s";
    // Minutes are written after hours even when they are zero: 3600 seconds give "1h0m0s".
    if (hours) out = std::to_string(hours) + "h" + std::to_string(minutes) + "m" + secs;
    else if (minutes) out = std::to_string(minutes) + "m" + secs;
    else out = secs;
  }
  return neg ? "-" + out : out;
}

bool HasControlChars(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string EscapeControlChars(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (unsigned char c : s) {
    if (!appendControlEscape(out, c)) out += static_cast<char>(c);
  }
  return out;
}

std::string Sprint(const std::vector<Arg>& args, ValueText text) {
  std::string out;
  for (size_t n = 0; n < args.size(); ++n) {
    // A blank goes only between two neighbours that are both not Text: 1 and 2 give "1 2", but "a"
    // and 1 give "a1".
    if (n > 0 && args[n - 1].kind != Arg::Kind::Text && args[n].kind != Arg::Kind::Text) out += ' ';
    if (text == ValueText::LineSafe) {
      out += EscapeControlChars(args[n].text);
    } else {
      out += args[n].text;
    }
  }
  return out;
}

// One pass over the format, where each verb except %% takes the next argument. Mistakes never stop
// the rendering; they show up in the text as "%!" markers, so a bad format still yields a message.
std::string Sprintf(std::string_view format, const std::vector<Arg>& args, ValueText text) {
  auto shown = [text](const std::string& s) { return text == ValueText::LineSafe ? EscapeControlChars(s) : s; };
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false, left = false, zero = false, sharp = false;
    // Flags may come in any order and repeat; the blank flag is accepted without effect. A leading
    // 0 is consumed here, so %05d has the zero flag and width 5.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '+') plus = true;
      else if (f == '-') left = true;
      else if (f == '0') zero = true;
      else if (f == '#') sharp = true;
      else if (f == ' ') {
      } else break;
    }
    int width = -1, precision = -1;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = (width < 0 ? 0 : width) * 10 + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot without digits means precision 0, unlike no dot at all, which leaves -1.
      precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') precision = precision * 10 + (format[i++] - '0');
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    std::string s;
    bool bad = false;
    switch (verb) {
      case 'v':
        s = shown(a.text);
        (void)plus;
        (void)sharp;
        break;
      case 's':
        s = shown(a.text);
        if (a.kind != Arg::Kind::Text && a.kind != Arg::Kind::Other) bad = true;
        // The precision counts bytes of the text after escaping, not of the raw value.
        if (precision >= 0 && s.size() > static_cast<size_t>(precision)) s.resize(static_cast<size_t>(precision));
        break;
      case 'q':
        // Quotes the raw text: quote escapes control characters itself and would double the
        // backslashes of an already escaped text.
        if (a.kind == Arg::Kind::Text || a.kind == Arg::Kind::Other) s = quote(a.text);
        else bad = true;
        break;
      case 'd':
        if (a.kind == Arg::Kind::Int) s = std::to_string(a.i);
        else if (a.kind == Arg::Kind::Uint) s = std::to_string(a.u);
        else bad = true;
        if (plus && a.kind != Arg::Kind::Uint && a.i >= 0) s = "+" + s;
        break;
      case 't':
        if (a.kind == Arg::Kind::Bool) s = a.text;
        else bad = true;
        break;
      case 'x': case 'X': {
        static const char* lo = "0123456789abcdef";
        static const char* up = "0123456789ABCDEF";
        const char* digits = verb == 'x' ? lo : up;
        if (a.kind == Arg::Kind::Int || a.kind == Arg::Kind::Uint) {
          uint64_t v = a.kind == Arg::Kind::Int ? static_cast<uint64_t>(a.i < 0 ? -a.i : a.i) : a.u;
          std::string h;
          // Digits come out lowest first, hence the insertion at the front; 255 gives "ff". The
          // loop runs at least once so that 0 prints as "0".
          do { h.insert(h.begin(), digits[v & 15]); v >>= 4; } while (v);
          s = (a.kind == Arg::Kind::Int && a.i < 0 ? "-" : "") + h;
        } else if (a.kind == Arg::Kind::Text || a.kind == Arg::Kind::Other) {
          // Text is dumped as two digits per byte: "Hi" gives "4869".
          for (unsigned char ch : a.text) { s += digits[ch >> 4]; s += digits[ch & 15]; }
        } else bad = true;
        break;
      }
      case 'f': case 'F':
        if (a.kind == Arg::Kind::Float) s = fixed(a.f, precision < 0 ? 6 : precision);
        else if (a.kind == Arg::Kind::Int) s = fixed(static_cast<double>(a.i), precision < 0 ? 6 : precision), bad = true;
        else bad = true;
        if (!bad && plus && a.f >= 0) s = "+" + s;
        break;
      case 'g':
        if (a.kind == Arg::Kind::Float) s = FloatText(a.f);
        else bad = true;
        break;
      case 'T':
        s = a.typeName;
        break;
      default:
        bad = true;
    }
    if (bad) {
      out += std::string("%!") + verb + "(" + a.typeName + "=" + shown(a.text) + ")";
      continue;
    }
    // Zero filling is dropped for left alignment, where zeros behind a number would change its
    // value, and for the verbs s, q and v, which fill with blanks.
    out += pad(std::move(s), width, left, zero && !left && verb != 's' && verb != 'q' && verb != 'v');
  }
  // Arguments that no verb took are appended with their type names, so a value passed without a
  // verb still reaches the reader.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t n = next; n < args.size(); ++n) {
      if (n > next) out += ", ";
      out += args[n].typeName + "=" + shown(args[n].text);
    }
    out += ")";
  }
  return out;
}

}  // namespace common::log
