#pragma once
// A value handed to the log or to Sprintf, already reduced to what the print and format rules need:
// whether it is a text (the print rule puts blanks only between two non-texts) and its renderings.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace common::log {

std::string DurationText(std::chrono::nanoseconds d);

// A number as the log and the service's texts show it: the shortest digits that read back, exponent only when
// large or small.
std::string FloatText(double v);

struct Arg {
  enum class Kind { Text, Int, Uint, Float, Bool, Other };
  Kind kind = Kind::Other;
  std::string text;     // the default rendering (%v)
  int64_t i = 0;        // Int
  uint64_t u = 0;       // Uint
  double f = 0;         // Float
  bool b = false;       // Bool
  std::string typeName; // %T
  // The field name a structured (JSON) line shows this value under, beside the message; null: the value
  // appears in the message only. Text lines never show it. Points at a string literal.
  const char* key = nullptr;

  Arg(std::string_view s) : kind(Kind::Text), text(s), typeName("string") {}
  Arg(const std::string& s) : kind(Kind::Text), text(s), typeName("string") {}
  Arg(const char* s) : kind(Kind::Text), text(s ? s : ""), typeName("string") {}
  Arg(bool v) : kind(Kind::Bool), text(v ? "true" : "false"), b(v), typeName("bool") {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(T v) : kind(Kind::Int), text(std::to_string(v)), i(v), typeName("int") {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind(Kind::Uint), text(std::to_string(v)), u(v), typeName("uint") {}
  template <std::floating_point T>
  Arg(T v) : kind(Kind::Float), text(FloatText(static_cast<double>(v))), f(static_cast<double>(v)), typeName("float64") {}
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d)
      : kind(Kind::Other),
        text(DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d))),
        typeName("time.Duration") {}
  // A list prints as its elements separated by blanks inside square brackets.
  template <class T>
  Arg(const std::vector<T>& list) : kind(Kind::Other), typeName("[]") {
    text = "[";
    for (size_t n = 0; n < list.size(); ++n) {
      if (n) text += ' ';
      text += Arg(list[n]).text;
    }
    text += "]";
  }
  // Anything with a ToLogText found by argument-dependent lookup (errors, addresses) prints as that text
  // and counts as a non-text value, as an error does. A type with a LogFieldName (an error: "error") is
  // a field of structured lines wherever it is logged.
  template <class T>
    requires requires(const T& v) {
      { ToLogText(v) } -> std::convertible_to<std::string>;
    }
  Arg(const T& v) : kind(Kind::Other), text(ToLogText(v)), typeName("error") {
    if constexpr (requires { { LogFieldName(v) } -> std::convertible_to<const char*>; }) key = LogFieldName(v);
  }
};

// A value that structured lines also show under `key` (a string literal: "url", "test_id"); in the
// message it renders exactly as the bare value would.
template <class T>
Arg Field(const char* key, const T& value) {
  Arg a(value);
  a.key = key;
  return a;
}

// Control characters (C0 and DEL) written as escapes: "\n", "\r", "\t", "\a", "\b", "\f", "\v" as such,
// any other as "\xHH". Text log lines pass every value through it, so that text from outside (an item's id or name, a
// note, a reply quoted in an error) can neither start a line of its own that reads as another log line
// nor send commands to the terminal that shows the log.
std::string EscapeControlChars(std::string_view s);
bool HasControlChars(std::string_view s);

// How a value's text goes into a rendering: as it is, or line-safe, for text log lines: control characters
// escaped (EscapeControlChars) wherever the text appears as it is. %q and %x have their own escaping and
// are never escaped twice.
enum class ValueText { AsIs, LineSafe };

// The print rule: renderings joined, one blank only between two adjacent values neither of which is a text.
std::string Sprint(const std::vector<Arg>& args, ValueText text = ValueText::AsIs);
// printf-like formatting with the verbs the agent's texts use (%s %d %t %v %+v %q %T %x %f %.f %0.0f %g %%).
std::string Sprintf(std::string_view format, const std::vector<Arg>& args, ValueText text = ValueText::AsIs);

template <class... A>
std::string Format(std::string_view format, const A&... a) {
  return Sprintf(format, std::vector<Arg>{Arg(a)...});
}

}  // namespace common::log
