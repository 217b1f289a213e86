#include "common/utils/json.h"

#include <array>
#include <charconv>
#include <cmath>

namespace common::utils {

Result<Value> ParseJson(std::string_view text) {
  // Integers are turned into doubles as they are read: the service's numbers are all float64.
  auto toDouble = [](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::value && (parsed.is_number_integer())) {
      parsed = parsed.get<double>();
    }
    return true;
  };
  try {
    return {Value::parse(text.begin(), text.end(), toDouble), {}};
  } catch (const nlohmann::json::parse_error& e) {
    // Speak like the service's own JSON reader, so logged texts stay familiar.
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    if (text.empty() || at >= text.size()) return {Value(), OtherError("unexpected end of JSON input")};
    std::string c(1, text[at]);
    return {Value(), OtherError("invalid character '" + c + "' looking for beginning of value")};
  } catch (const std::exception& e) {
    return {Value(), OtherError(e.what())};
  }
}

std::string JsonNumberText(double v) {
  char buf[64];
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7": a negative exponent keeps no leading zero.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // Shortest digits first, then written out without exponent: to_chars(fixed) would print the exact
  // binary value of large numbers (12345678901234567168) instead of the shortest digits padded with zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string sign, digits;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] == '-') sign = "-";
    else if (sci[i] != '.') digits += sci[i];
  }
  // value = 0.d1d2d3... x 10^(exp+1)
  int point = exp + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  if (digits == "0") out = "0";
  return sign + out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of a valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (c < 0x80) { cp = c; return 1; }
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Bytes that are copied as they are: printable ASCII except the quote, the backslash and the three
// characters that HTML-embedding readers would misread.
constexpr std::array<bool, 256> plainBytes() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = plainBytes();

void encodeString(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const size_t n = s.size();
  const char* p = s.data();
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    while (i < n && kPlain[static_cast<unsigned char>(p[i])]) ++i;
    out.append(p + start, i - start);
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, 6);
        }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = utf8Len(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(p + i, len);
      i += len;
    }
  }
  out += '"';
}

bool encode(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return true;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return true;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      out += JsonNumberText(d);
      return true;
    }
    case Value::value_t::string:
      encodeString(v.get_ref<const std::string&>(), out);
      return true;
    case Value::value_t::binary:
      out += "null";
      return true;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!encode(e, out)) return false;
      }
      out += ']';
      return true;
    }
    case Value::value_t::object: {
      // std::map iterates keys in ascending byte order (char_traits<char> compares as unsigned char).
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        encodeString(k, out);
        out += ':';
        if (!encode(e, out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return true;
}

}  // namespace

size_t JsonSizeHint(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: {
      // A quarter more for escapes covers ordinary text; more than that costs one reallocation.
      size_t n = v.get_ref<const std::string&>().size();
      return n + n / 4 + 2;
    }
    case Value::value_t::array: {
      size_t n = 2;
      for (const auto& e : v) n += JsonSizeHint(e) + 1;
      return n;
    }
    case Value::value_t::object: {
      size_t n = 2;
      for (const auto& [k, e] : v.items()) n += k.size() + 4 + JsonSizeHint(e);
      return n;
    }
    case Value::value_t::number_float:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return 24;
    default:
      return 5;
  }
}

Error EncodeJson(const Value& v, std::string& out) {
  if (!encode(v, out)) return OtherError("json: unsupported value: NaN");
  return {};
}

Result<std::string> EncodeJson(const Value& v) {
  std::string out;
  out.reserve(JsonSizeHint(v));
  Error err = EncodeJson(v, out);
  return {std::move(out), std::move(err)};
}

}  // namespace common::utils
