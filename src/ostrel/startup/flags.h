#pragma once
// The agent's command-line option parser. Written by hand because its syntax, its error texts and its
// usage layout are what operators' scripts and habits already rely on, and no C++ parser reproduces them:
// long options "--name=value" (booleans also "--name"), one-letter options "-x value", "-xvalue",
// combined boolean letters, "--" ends parsing, other arguments are ignored.
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name(std::move(name)) {}

  void String(std::string* target, const std::string& longName, char shorthand, const std::string& def,
              const std::string& usage);
  void Int(int64_t* target, const std::string& longName, char shorthand, int64_t def, const std::string& usage);
  void Bool(bool* target, const std::string& longName, char shorthand, bool def, const std::string& usage);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;  // the message line for Outcome::Error
  };
  // Parses `args` (without the program name) into the targets. Values replace earlier ones, so a second
  // call (the configuration file's lines) overrides the first.
  ParseResult Parse(const std::vector<std::string>& args);

  // "Usage of <name>:" followed by every option in alphabetical order of long names.
  std::string Usage() const;

 private:
  enum class Type { Text, Int, Bool };
  struct Flag {
    std::string name;
    char shorthand = 0;
    Type type = Type::Text;
    std::string defValue;  // the default as text
    std::string usage;
    void* target = nullptr;
  };
  Flag* find(const std::string& longName);
  Flag* findShort(char c);
  std::string set(Flag& f, const std::string& value);  // "" or the error message

  std::string name;
  std::vector<Flag> flags;
};

}  // namespace ostrel
