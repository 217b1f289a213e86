#include "common/utils/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

namespace common::utils {

// Written into the output as it goes: the result encoder writes every timing of every step this way.
void AppendJsonNumber(double v, std::string& out) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  char* const end = r.ptr;
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" -> "1e-7": a negative exponent keeps no leading zero.
    const size_t n = static_cast<size_t>(end - buf);
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      out.append(buf, n - 2);
      out += buf[n - 1];
    } else {
      out.append(buf, n);
    }
    return;
  }
  // Shortest digits first, then written out without exponent: to_chars(fixed) would print the exact
  // binary value of large numbers (12345678901234567168) instead of the shortest digits padded with zeros.
  const char* e = std::find(buf, end, 'e');
  int exp = 0;
  std::from_chars(e + 1 + (e + 1 < end && e[1] == '+'), end, exp);
  char digits[32];
  size_t nd = 0;
  bool negative = false;
  for (const char* p = buf; p < e; ++p) {
    if (*p == '-') negative = true;
    else if (*p != '.') digits[nd++] = *p;
  }
  if (negative) out += '-';
  if (nd == 1 && digits[0] == '0') {
    out += '0';
    return;
  }
  // value = 0.d1d2d3... x 10^(exp+1)
  const int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out += '.';
    out.append(digits + point, nd - static_cast<size_t>(point));
  }
}

std::string JsonNumberText(double v) {
  std::string s;
  AppendJsonNumber(v, s);
  return s;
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

// Why encoding stopped, or null when it did not.
constexpr const char* kNotFinite = "json: unsupported value: NaN";
constexpr const char* kTooDeep = "json: value nested too deep";

const char* encode(const Value& v, std::string& out, size_t depth) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return nullptr;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return nullptr;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return nullptr;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return nullptr;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return kNotFinite;
      AppendJsonNumber(d, out);
      return nullptr;
    }
    case Value::value_t::string:
      encodeString(v.get_ref<const std::string&>(), out);
      return nullptr;
    case Value::value_t::binary:
      out += "null";
      return nullptr;
    case Value::value_t::array: {
      if (depth >= kMaxJsonDepth) return kTooDeep;
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (const char* why = encode(e, out, depth + 1)) return why;
      }
      out += ']';
      return nullptr;
    }
    case Value::value_t::object: {
      if (depth >= kMaxJsonDepth) return kTooDeep;
      // std::map iterates keys in ascending byte order (char_traits<char> compares as unsigned char).
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        encodeString(k, out);
        out += ':';
        if (const char* why = encode(e, out, depth + 1)) return why;
      }
      out += '}';
      return nullptr;
    }
  }
  return nullptr;
}

size_t sizeHint(const Value& v, size_t depth) {
  if (depth > kMaxJsonDepth) return 2;
  switch (v.type()) {
    case Value::value_t::string: {
      // A quarter more for escapes covers ordinary text; more than that costs one reallocation.
      size_t n = v.get_ref<const std::string&>().size();
      return n + n / 4 + 2;
    }
    case Value::value_t::array: {
      size_t n = 2;
      for (const auto& e : v) n += sizeHint(e, depth + 1) + 1;
      return n;
    }
    case Value::value_t::object: {
      size_t n = 2;
      for (const auto& [k, e] : v.items()) n += k.size() + 4 + sizeHint(e, depth + 1);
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

}  // namespace

size_t JsonSizeHint(const Value& v) { return sizeHint(v, 0); }

void AppendJsonString(std::string_view s, std::string& out) { encodeString(s, out); }

Error EncodeJson(const Value& v, std::string& out) {
  if (const char* why = encode(v, out, 0)) return OtherError(why);
  return {};
}

Result<std::string> EncodeJson(const Value& v) {
  std::string out;
  out.reserve(JsonSizeHint(v));
  Error err = EncodeJson(v, out);
  return {std::move(out), std::move(err)};
}

namespace {

// What becomes of an array or object nested deeper than kMaxJsonDepth.
enum class DeepValues { Refuse, Mark };

// Builds the value from the reader's events: integers become doubles as they are read (the service's
// numbers are all 64-bit floats), and nesting is counted, so that a value nested deeper than the agent
// walks is never built: the whole text is refused, or the deep value is stepped over (its brackets
// counted, nothing kept, no recursion) and stands as a marker.
class ValueBuilder {
 public:
  ValueBuilder(Value& root, DeepValues deep) : root(root), deep(deep) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Value::number_integer_t v) { return put(static_cast<double>(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(static_cast<double>(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Value::binary_t&) { return put(nullptr); }
  bool start_object(size_t) { return open(Value::object()); }
  bool key(std::string& k) {
    if (skipping == 0) member = &stack.back()->get_ref<Value::object_t&>()[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
    errorAt = position;
    return false;
  }

  bool tooDeep = false;
  size_t errorAt = 0;

 private:
  template <class T>
  Value* place(T&& v) {
    if (stack.empty()) {
      root = Value(std::forward<T>(v));
      return &root;
    }
    Value* top = stack.back();
    if (top->is_array()) {
      auto& list = top->get_ref<Value::array_t&>();
      list.emplace_back(std::forward<T>(v));
      return &list.back();
    }
    *member = Value(std::forward<T>(v));
    return member;
  }
  template <class T>
  bool put(T&& v) {
    if (skipping == 0) place(std::forward<T>(v));
    return true;
  }
  bool open(Value container) {
    if (skipping > 0) {
      ++skipping;
      return true;
    }
    if (stack.size() >= kMaxJsonDepth) {
      if (deep == DeepValues::Refuse) {
        tooDeep = true;
        return false;
      }
      place(Value::binary({}));
      skipping = 1;
      return true;
    }
    stack.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    if (skipping > 0) {
      --skipping;
    } else {
      stack.pop_back();
    }
    return true;
  }

  Value& root;
  const DeepValues deep;
  std::vector<Value*> stack;  // the open arrays and objects, innermost last
  Value* member = nullptr;    // the object member whose key was read last
  size_t skipping = 0;        // open brackets of the deep value being stepped over
};

// Counts the elements of the array at a path of object members, from the reader's events; a text cut
// short gives the count of what it holds.
class ElementCounter {
 public:
  explicit ElementCounter(const std::vector<std::string_view>& path) : path(path) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Value::number_integer_t) { return scalar(); }
  bool number_unsigned(Value::number_unsigned_t) { return scalar(); }
  bool number_float(Value::number_float_t, const std::string&) { return scalar(); }
  bool string(std::string&) { return scalar(); }
  bool binary(Value::binary_t&) { return scalar(); }
  bool start_object(size_t) { return open(false); }
  bool key(std::string& k) {
    const size_t depth = open_.size();
    keyOnPath = open_.back().onPath && depth <= path.size() && k == path[depth - 1];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(true); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<size_t> Count() const { return reached ? std::optional(count) : std::nullopt; }

 private:
  struct Open {
    bool onPath;
    bool array;
  };
  bool scalar() {
    element();
    return true;
  }
  void element() {
    if (!open_.empty() && open_.back().onPath && open_.back().array && open_.size() == path.size() + 1) ++count;
  }
  bool open(bool array) {
    element();
    const bool onPath = open_.empty() || (open_.back().onPath && !open_.back().array && keyOnPath);
    if (onPath && array && open_.size() == path.size()) reached = true;
    open_.push_back({onPath, array});
    keyOnPath = false;
    return true;
  }
  bool close() {
    open_.pop_back();
    keyOnPath = false;
    return true;
  }

  const std::vector<std::string_view>& path;
  std::vector<Open> open_;  // the open arrays and objects, innermost last
  bool keyOnPath = false;   // the key read last names the next step of the path
  bool reached = false;
  size_t count = 0;
};

// `text` with every byte that is not part of valid UTF-8 and every escaped lone surrogate replaced by
// U+FFFD; none when there is nothing to replace. Backslash escapes are stepped over in pairs, so an
// escaped backslash before "u" is never taken for a \u escape.
std::optional<std::string> withReplacements(std::string_view text) {
  auto hex4 = [&](size_t at, uint32_t& cp) {
    if (at + 4 > text.size()) return false;
    cp = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = text[k];
      int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
      if (d < 0) return false;
      cp = cp << 4 | static_cast<uint32_t>(d);
    }
    return true;
  };
  std::string out;
  bool changed = false;
  size_t copied = 0;  // text[copied, i) is still to be appended to out
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!changed) out.reserve(text.size() + 16);
    changed = true;
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
  };
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      uint32_t cp = 0, low = 0;
      if (i + 1 < text.size() && text[i + 1] == 'u' && hex4(i + 2, cp) && cp >= 0xD800 && cp <= 0xDFFF) {
        bool pair = cp < 0xDC00 && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                    hex4(i + 8, low) && low >= 0xDC00 && low <= 0xDFFF;
        if (pair) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else {
        i += 2;
      }
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = utf8Len(text, i, cp);
    if (len == 0) {
      replace(i, 1, "\xEF\xBF\xBD");
      len = 1;
    }
    i += len;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

enum class ParseOutcome { Ok, TooDeep, Syntax };

ParseOutcome parseOnce(std::string_view text, bool whole, DeepValues deep, Value& out, size_t& errorAt) {
  ValueBuilder builder(out, deep);
  bool ok = Value::sax_parse(text.data(), text.data() + text.size(), &builder,
                             nlohmann::detail::input_format_t::json, whole);
  errorAt = builder.errorAt;
  if (ok) return ParseOutcome::Ok;
  return builder.tooDeep ? ParseOutcome::TooDeep : ParseOutcome::Syntax;
}

Result<Value> parse(std::string_view text, bool whole, DeepValues deep) {
  Value v;
  size_t errorAt = 0;
  ParseOutcome outcome = parseOnce(text, whole, deep, v, errorAt);
  if (outcome == ParseOutcome::Syntax) {
    // Valid JSON apart from its encoding is read with the bad sequences replaced. Checked only after a
    // failure, so well-formed replies cost nothing extra.
    if (auto fixed = withReplacements(text)) {
      Value again;
      size_t againAt = 0;
      ParseOutcome second = parseOnce(*fixed, whole, deep, again, againAt);
      if (second != ParseOutcome::Syntax) {
        outcome = second;
        v = std::move(again);
      }
    }
  }
  if (outcome == ParseOutcome::Ok) return {std::move(v), {}};
  if (outcome == ParseOutcome::TooDeep) {
    return {Value(), OtherError("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels")};
  }
  // Word syntax errors the way the service's own JSON reader does, so logged texts stay familiar.
  size_t at = errorAt > 0 ? errorAt - 1 : 0;
  if (text.empty() || at >= text.size()) return {Value(), OtherError("unexpected end of JSON input")};
  std::string c(1, text[at]);
  return {Value(), OtherError("invalid character '" + c + "' looking for beginning of value")};
}

bool deeperThan(const Value& v, size_t limit) {
  if (!v.is_structured()) return false;
  if (limit == 0) return true;
  for (const auto& e : v) {
    if (deeperThan(e, limit - 1)) return true;
  }
  return false;
}

}  // namespace

Result<Value> ParseJson(std::string_view text) { return parse(text, true, DeepValues::Refuse); }

Result<Value> ParseFirstJsonValue(std::string_view text) { return parse(text, false, DeepValues::Mark); }

std::optional<size_t> CountJsonElements(std::string_view text, const std::vector<std::string_view>& path) {
  ElementCounter counter(path);
  Value::sax_parse(text.data(), text.data() + text.size(), &counter, nlohmann::detail::input_format_t::json, false);
  return counter.Count();
}

bool JsonDeeperThan(const Value& v, size_t limit) { return deeperThan(v, limit); }

std::string JsonKindText(const Value& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "a list";
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "a boolean";
  if (v.is_null()) return "null";
  return "a number";
}

}  // namespace common::utils
