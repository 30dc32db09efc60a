// The server's command line.
#pragma once

#include <string>
#include <vector>

namespace server {

struct Options {
  std::string listen = "localhost:50051";
  std::string tlsCert;  // both or neither: TLS when set
  std::string tlsKey;
  std::string outDir;  // empty: lines go to standard output
  int graceSeconds = 5;
};

struct ParsedArgs {
  enum Outcome { kRun, kHelp, kUsageError } outcome = kRun;
  Options options;
  std::string error;  // for kUsageError, without program name
};

// Reads the arguments after the program name. Flags take one or two dashes,
// their value as the next argument or after "=".
ParsedArgs ParseArgs(const std::vector<std::string>& args);

extern const char kUsage[];

}  // namespace server
