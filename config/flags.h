// A small command-line flag parser: text, boolean, switch, integer, duration
// and list flags, one or two dashes, "name=value" or (flags that take a
// value) the next argument as the value. Parsing stops at the first argument
// that is not a flag (unless told to collect such arguments and go on), after
// "--", at a help request or at the first error; it never ends the process
// itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct FlagResult {
  enum class Kind {
    kParsed,  // rest holds the arguments after the flags
    kHelp,    // -h or -help, with one or two dashes, with or without a value
    kError,   // error holds the message (without newline)
  };
  // What was wrong, for kError: commands with usage texts of their own word
  // their messages from it (OptionError); error is the standard wording.
  enum class Problem {
    kNone,
    kSyntax,        // arg: "---x", "-=x"
    kUndefined,     // flag: no such flag
    kNoValue,       // flag: the last argument, its value missing
    kEmptyValue,    // flag: given "" where values must not be empty
    kValueRefused,  // flag, value: a switch given "=value"
    kBadValue,      // flag, value: not a value of the flag's kind
  };
  Kind kind = Kind::kParsed;
  std::string error;
  Problem problem = Problem::kNone;
  std::string arg;    // the argument as written
  std::string flag;   // the flag's name, without dashes
  std::string value;  // the value as given
  std::vector<std::string> rest;
  // The names of the flags given, each once, in the order first met: what a
  // default cannot tell apart, such as "given but empty".
  std::vector<std::string> set;

  bool WasSet(std::string_view name) const;
};

class FlagSet {
 public:
  // Each defines a flag writing to *target and sets *target to its default.
  // The target must outlive the FlagSet's use.
  void Text(std::string name, std::string* target, std::string def, std::string usage);
  // Takes "-x" for true and "-x=v" for any spelling ParseBool knows.
  void Bool(std::string name, bool* target, bool def, std::string usage);
  // "-x" only, for true; "-x=v" is an error. Defaults to false.
  void Switch(std::string name, bool* target, std::string usage);
  // A whole number in decimal, at least `least` and within the target's
  // type; the default need not be (0 standing for "not given", say).
  void Int(std::string name, int* target, int def, int least, std::string usage);
  void Int(std::string name, int64_t* target, int64_t def, int64_t least, std::string usage);
  // A positive duration as ParseDuration reads it, in nanoseconds; 0 as the
  // default stands for none.
  void Duration(std::string name, int64_t* target, int64_t def, std::string usage);
  // Every value given, in order; starts empty.
  void List(std::string name, std::vector<std::string>* target, std::string usage);

  // An empty value ("-x=", "-x ''") becomes an error for every flag that
  // takes one.
  void RejectEmptyValues() { rejectEmpty_ = true; }
  // Arguments that are not flags go to rest, in order, and parsing goes on
  // after them: "CMD 5 -json" and "CMD -json 5" read alike. "--" still ends
  // the flags.
  void CollectPositionals() { collectPositionals_ = true; }

  // Parses args (without the program name). Targets of flags met before a
  // help request or an error may already have been set.
  FlagResult Parse(std::span<const std::string> args) const;

  // One entry per flag, sorted by name byte-wise: "  -name[ TYPE]\n    \t"
  // usage, " (default v)" when the default is not the empty value, "\n";
  // TYPE is string (text and list), int or duration.
  std::string Defaults() const;

 private:
  enum class Type { kText, kBool, kSwitch, kInt, kDuration, kList };
  struct Flag {
    std::string name;
    std::string usage;
    Type type = Type::kText;
    std::string* text = nullptr;  // the one pointer of the flag's type is set
    bool* boolean = nullptr;
    int* narrow = nullptr;    // kInt into an int
    int64_t* wide = nullptr;  // kInt into an int64_t, kDuration
    std::vector<std::string>* list = nullptr;
    int64_t least = 0, most = 0;  // kInt's bounds
    std::string def;              // the default as the usage text shows it
  };
  Flag& add(std::string name, Type type, std::string usage);
  const Flag* find(std::string_view name) const;

  std::vector<Flag> flags_;  // in definition order
  bool rejectEmpty_ = false;
  bool collectPositionals_ = false;
};

// The twelve accepted spellings; false when text is none of them.
bool ParseBool(std::string_view text, bool* value);

// A parse error in the wording of the collector's and the tools' own usage
// texts: "bad option: ARG", "unknown option: -x", "option -x needs a value",
// "option -x needs a non-empty value", "option -x takes no value", "bad value
// for -x: V". Empty for a result without a problem.
std::string OptionError(const FlagResult& result);

}  // namespace config
