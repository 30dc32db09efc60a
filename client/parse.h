// The command line turned into a value, without ending the process:
// LoadConfig maps each outcome onto its output and exit status.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "client/settings.h"

namespace config {

struct Parsed {
  enum class Outcome {
    kSettings,        // config is complete: server and command not empty
    kHelp,            // usage text, status 0
    kSyntaxError,     // error, a newline and the usage text, status 2
    kMissingServer,   // status 1
    kMissingCommand,  // status 1
  };
  Outcome outcome = Outcome::kSettings;
  Config config;
  std::string error;  // for kSyntaxError, without newline
};

// Parses the arguments that follow the program name.
Parsed ParseCommandLine(std::span<const std::string> args);

// The whole usage text for a client started as program (argv[0]).
std::string UsageText(std::string_view program);

// What an empty argument vector is taken to be called.
inline constexpr std::string_view kDefaultProgramName = "morvix-client";

}  // namespace config
