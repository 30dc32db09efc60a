// The server's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

struct Options {
  std::string listen = "localhost:50051";
  std::string tlsCert;  // both or neither: TLS when set
  std::string tlsKey;
  std::string clientCa;                // ask TLS clients for certificates from these CAs
  std::string db = "morvix.db";        // SQLite path or postgres:// URL
  std::string outDir;                  // also append records to one file per certname
  bool print = false;                  // also show records on standard output
  std::string http;                    // the web view's address; empty: none
  std::string httpCert, httpKey;       // the web view's HTTPS; default: tlsCert, tlsKey
  std::string httpUsers;               // the web view's users file (needs HTTPS)
  std::vector<std::string> httpHosts;  // names the web view answers to, beyond its address's
  std::string httpUrl;                 // the web view's address for links (the hook's); default: derived
  int64_t retainNs = 0;                // 0: keep runs for ever
  int graceSeconds = 5;
  // How long a detached run waits for its client to resume it before it
  // is interrupted (and the failure hook hears of it).
  int64_t resumeGraceNs = int64_t{120} * 1000000000;
  int maxStreams = 20000;
  int maxConnections = 0;  // 0: what the open-file limit allows, less a reserve
  int maxConnectionStreams = 100;
  int maxSourceStreams = 1000;
  int maxSourceConnections = 2000;
  int maxCertStreams = 64;             // per verified certname, with -client-ca
  int unfinishedMiB = 256;             // bytes of messages still arriving, all peers together
  std::vector<std::string> onFailure;  // the hook's program and arguments; empty: none
  int64_t onFailureTimeoutNs = int64_t{60} * 1000000000;
};

struct ParsedArgs {
  enum Outcome { kRun, kHelp, kVersion, kUsageError } outcome = kRun;
  Options options;
  std::string error;  // for kUsageError, without program name
};

// Reads the arguments after the program name. Flags take one or two dashes,
// their value as the next argument or after "=".
ParsedArgs ParseArgs(const std::vector<std::string>& args);

extern const char kUsage[];

}  // namespace collector
