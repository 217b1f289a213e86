/*
 * Keeps one record per option, each pointing at a variable of the caller, then walks the arguments
 * and writes converted values through those pointers. Registration stores the default in the
 * variable at once, so it holds a usable value even when its option is not given; the variables
 * must outlive the set. Parse finds the record and the value's text, and set converts by the
 * recorded type. The first failure ends the walk, and values written before it stay.
 */
#include "ostrel/startup/flags.h"

#include <algorithm>
#include <charconv>

#include "common/log/arg.h"

namespace ostrel {
namespace {

// Accepts exactly these twelve spellings; others, such as "yes" or "tRUE", return false and leave
// `out` untouched.
bool parseBool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (s == y) return out = true, true;
  for (const char* n : no)
    if (s == n) return out = false, true;
  return false;
}

// The integer parser's own wording, which the error line quotes.
std::string parseInt(const std::string& s, int64_t& out) {
  std::string digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.erase(0, 1);
  }
  // The prefix picks the base: "0x1F" gives 31, "0b101" gives 5, "0o17" and "017" both give 15. A
  // lone "0" stays decimal.
  int base = 10;
  if (digits.size() > 1 && digits[0] == '0') {
    if (digits[1] == 'x' || digits[1] == 'X') base = 16, digits.erase(0, 2);
    else if (digits[1] == 'b' || digits[1] == 'B') base = 2, digits.erase(0, 2);
    else if (digits[1] == 'o' || digits[1] == 'O') base = 8, digits.erase(0, 2);
    else base = 8, digits.erase(0, 1);
  }
  digits.erase(std::remove(digits.begin(), digits.end(), '_'), digits.end());
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // from_chars stops at the first character that is no digit of the base, so the end check rejects
  // "12abc"; the empty check catches "", "+" and "0x".
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size())
    return "strconv.ParseInt: parsing " + common::log::Format("%q", s) + ": invalid syntax";
  // The magnitude is unsigned because the negative side reaches one further: -9223372036854775808
  // passes, the same digits without the sign do not.
  if (ec == std::errc::result_out_of_range || v > (neg ? 9223372036854775808ULL : 9223372036854775807ULL))
    return "strconv.ParseInt: parsing " + common::log::Format("%q", s) + ": value out of range";
  // Negating while still unsigned avoids signed overflow for the smallest value.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return "";
}

std::string quoteRune(char c) {
  std::string q = common::log::Format("%q", std::string(1, c));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

// A shorthand of 0 means no one-letter form. The target is kept untyped, so the Type stored beside
// it must match for the cast in set.
void FlagSet::String(std::string* target, const std::string& longName, char shorthand, const std::string& def,
                     const std::string& usage) {
  *target = def;
  flags.push_back({longName, shorthand, Type::Text, def, usage, target});
}

void FlagSet::Int(int64_t* target, const std::string& longName, char shorthand, int64_t def,
                  const std::string& usage) {
  *target = def;
  flags.push_back({longName, shorthand, Type::Int, std::to_string(def), usage, target});
}

void FlagSet::Bool(bool* target, const std::string& longName, char shorthand, bool def, const std::string& usage) {
  *target = def;
  flags.push_back({longName, shorthand, Type::Bool, def ? "true" : "false", usage, target});
}

// Returns a pointer into the vector, which a later registration may invalidate.
FlagSet::Flag* FlagSet::find(const std::string& longName) {
  for (auto& f : flags)
    if (f.name == longName) return &f;
  return nullptr;
}

FlagSet::Flag* FlagSet::findShort(char c) {
  for (auto& f : flags)
    if (f.shorthand == c) return &f;
  return nullptr;
}

// Writes the target only after a successful conversion, so a bad value keeps the earlier one. With
// "abc" for threads, the message names the flag as "-w, --threads" and ends with parseInt's text.
std::string FlagSet::set(Flag& f, const std::string& value) {
  std::string failure;
  switch (f.type) {
    case Type::Text:
      *static_cast<std::string*>(f.target) = value;
      return "";
    case Type::Int: {
      int64_t v = 0;
      failure = parseInt(value, v);
      if (failure.empty()) {
        *static_cast<int64_t*>(f.target) = v;
        return "";
      }
      break;
    }
    case Type::Bool: {
      bool b = false;
      if (parseBool(value, b)) {
        *static_cast<bool*>(f.target) = b;
        return "";
      }
      failure = "strconv.ParseBool: parsing " + common::log::Format("%q", value) + ": invalid syntax";
      break;
    }
  }
  std::string flagName = f.shorthand ? std::string("-") + f.shorthand + ", --" + f.name : "--" + f.name;
  return common::log::Format("invalid argument %q for %q flag: %s", value, flagName, failure);
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  size_t i = 0;
  auto fail = [](std::string msg) { return ParseResult{Outcome::Error, std::move(msg)}; };
  while (i < args.size()) {
    const std::string s = args[i++];
    if (s.size() < 2 || s[0] != '-') continue;  // other arguments and a lone "-" are ignored
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends option parsing
      std::string rest = s.substr(2);
      if (rest[0] == '-' || rest[0] == '=') return fail("bad flag syntax: " + s);
      // Splits at the first "=" only: "--pass=a=b" sets "a=b", and "--name=" sets an empty text.
      size_t eq = rest.find('=');
      std::string flagName = rest.substr(0, eq);
      Flag* f = find(flagName);
      if (!f) {
        if (flagName == "help") return {Outcome::Help, ""};
        return fail("unknown flag: --" + flagName);
      }
      std::string failure;
      // Long options never take the following argument: "--threads 5" is an error, and "--debug
      // false" sets debug to true and skips "false".
      if (eq != std::string::npos) failure = set(*f, rest.substr(eq + 1));
      else if (f->type == Type::Bool) failure = set(*f, "true");
      else return fail("flag needs an argument: " + s);
      if (!failure.empty()) return fail(failure);
      continue;
    }
    std::string shorthands = s.substr(1);
    // Each round handles one letter. "-vw5" sets v to true, leaves "w5" for the next round, and
    // there gives w the value 5.
    while (!shorthands.empty()) {
      char c = shorthands[0];
      Flag* f = findShort(c);
      if (!f) {
        if (c == 'h') return {Outcome::Help, ""};
        return fail("unknown shorthand flag: " + quoteRune(c) + " in -" + shorthands);
      }
      std::string value, next;
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
      } else if (f->type == Type::Bool) {
        value = "true";
        next = shorthands.substr(1);
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
      } else if (i < args.size()) {
        // Takes the next argument whatever it looks like, even with a leading dash: "-t -v" makes
        // "-v" the token.
        value = args[i++];
      } else {
        return fail("flag needs an argument: " + quoteRune(c) + " in -" + shorthands);
      }
      std::string failure = set(*f, value);
      if (!failure.empty()) return fail(failure);
      shorthands = next;
    }
  }
  return {};
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  struct Line {
    std::string head, usage;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const Flag* f : sorted) {
    // Both forms put eight characters before the long name, so names line up with or without a
    // shorthand.
    std::string head = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    if (f->type == Type::Text) head += " string";
    if (f->type == Type::Int) head += " int";
    maxlen = std::max(maxlen, head.size());
    std::string usage = f->usage;
    // A default that is empty, 0 or false is not shown; 10 adds " (default 10)".
    bool zero = f->type == Type::Text ? f->defValue.empty() : f->type == Type::Int ? f->defValue == "0"
                                                                                    : f->defValue == "false";
    if (!zero) usage += f->type == Type::Text ? common::log::Format(" (default %q)", f->defValue)
                                              : " (default " + f->defValue + ")";
    lines.push_back({head, usage});
  }
  std::string out = "Usage of " + name + ":\n";
  // Padding needs the longest head, hence the separate pass: usage texts all start at column
  // maxlen + 2.
  for (const auto& l : lines) out += l.head + " " + std::string(maxlen - l.head.size(), ' ') + " " + l.usage + "\n";
  return out;
}

}  // namespace ostrel
