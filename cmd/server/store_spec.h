// Which store the subcommands read when -db is not given: the one the
// packaged service writes, so that an administrator on the collector's
// machine can type `morvix-server list` and see its runs.
#pragma once

#include <string>
#include <string_view>

namespace subcommands {

// The store the packaged service is told in its defaults file (at `path`),
// as its unit passes it: the -db in MORVIX_OPTS if there is one (it comes
// last on the command line), else MORVIX_DB, a relative path taken from the
// service's working directory; empty when the file cannot be read or names
// none.
std::string StoreInDefaults(const std::string& path);

// The store: `flag` when -db was given, else $MORVIX_DB, else the defaults
// file's ($MORVIX_DEFAULTS, or /etc/default/morvix-collector), else the
// packaged store when it is there, else "morvix.db".
std::string ChooseStore(bool flagSet, const std::string& flag);

}  // namespace subcommands
