// morvix-server's subcommands, which read the store: list, show, follow,
// prune, search and jobs. Their command lines are read here; the work is query/'s.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace subcommands {

// Whether `word`, the first argument, names a subcommand.
bool IsCommand(std::string_view word);

// Runs the subcommand in args[0]; returns the exit status: 0, 1 when the
// store cannot be read or the run does not exist, 2 for a malformed
// command line.
int Main(const std::vector<std::string>& args);

}  // namespace subcommands
