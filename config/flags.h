// A small command-line flag parser: text and boolean flags, one or two
// dashes, "name=value" or (text flags only) the next argument as the value.
// Parsing stops at the first argument that is not a flag, after "--", at a
// help request or at the first error; it never ends the process itself.
#pragma once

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
  Kind kind = Kind::kParsed;
  std::string error;
  std::vector<std::string> rest;
};

class FlagSet {
 public:
  // Defines a flag writing to *target and sets *target to its default. The
  // target must outlive the FlagSet's use.
  void Text(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);

  // Parses args (without the program name). Targets of flags met before a
  // help request or an error may already have been set.
  FlagResult Parse(std::span<const std::string> args) const;

  // One entry per flag, sorted by name byte-wise: "  -name[ string]\n    \t"
  // usage, " (default v)" when the default is not the empty value, "\n".
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string* text = nullptr;  // exactly one of text and boolean is set
    bool* boolean = nullptr;
    std::string def;  // the default as the usage text shows it
  };
  const Flag* find(std::string_view name) const;

  std::vector<Flag> flags_;  // in definition order
};

// The twelve accepted spellings; false when text is none of them.
bool ParseBool(std::string_view text, bool* value);

}  // namespace config
