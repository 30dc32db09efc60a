// The reading side of the collector, as subcommands of morvix-server:
//
//   list    runs, newest first, by certname, time and how they ended
//   show    one run and its lines
//   follow  lines as they arrive, of one run, one certname or every machine,
//           each run's start and end marked
//   prune   a retention pass, now
//
// Text output escapes every control character; -json writes one JSON object
// per line for scripts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace query {

bool IsCommand(std::string_view word);

// Runs the subcommand in args[0]; returns the exit status: 0, 1 when the
// store cannot be read or the run does not exist, 2 for a malformed
// command line.
int Main(const std::vector<std::string>& args);

}  // namespace query
