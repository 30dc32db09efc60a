/*
 * Turns the server's argument list into settings to run with, a request for help or the version,
 * or the text of a usage error. ParseArgs binds the flags to the fields of Options, lets the flag
 * set fill them, and then checks the combinations that a single flag can't judge. Help and
 * malformed flags are settled by the parse itself, then come the version, leftover arguments and
 * settings that conflict. The first problem found is the only one reported.
 */
#include "cmd/server/options.h"

#include <string_view>

#include "cmd/server/hook_url.h"
#include "collector/failure_hook.h"
#include "config/flags.h"

namespace collector {

// The adjacent literals join into one string, which repeats defaults that Options sets in its
// initialisers. Nothing ties the two together, so a default changed there, such as 5 for -grace,
// has to be changed here as well, and a new flag in ParseArgs needs its own entry.
const char kUsage[] =
    "Usage: morvix-server [-listen ADDR] [-tls-cert FILE -tls-key FILE [-client-ca FILE]]\n"
    "                     [-db PATH|URL] [-retain DURATION] [-print] [-out DIR]\n"
    "                     [-http ADDR [-http-cert FILE -http-key FILE] [-http-users FILE]\n"
    "                      [-http-host NAME]... [-http-url URL]]\n"
    "                     [-grace SECONDS] [-resume-grace DURATION]\n"
    "                     [-max-streams N] [-max-connections N]\n"
    "                     [-max-connection-streams N] [-max-source-streams N]\n"
    "                     [-max-source-connections N] [-max-certname-streams N]\n"
    "                     [-unfinished-mib N]\n"
    "                     [-on-failure COMMAND [-on-failure-timeout DURATION]]\n"
    "       morvix-server list|show|follow ... (-h for each)\n"
    "\n"
    "Log collector for morvix-client: receives Morvix/SendLog streams and keeps each\n"
    "as a run with its lines in a store, to be listed, shown and followed live.\n"
    "\n"
    "  -listen ADDR     where to listen: HOST:PORT, :PORT (every interface),\n"
    "                   unix:PATH or unix-abstract:NAME; port 0 picks a free port\n"
    "                   (default localhost:50051)\n"
    "  -tls-cert FILE   serve TLS with this PEM certificate chain (with -tls-key)\n"
    "  -tls-key FILE    the PEM private key for -tls-cert\n"
    "  -client-ca FILE  ask every TLS client for a certificate issued by the CAs\n"
    "                   in this PEM file (such as Puppet's CA) and take a stream\n"
    "                   only when its certificate names its certname\n"
    "  -db PATH|URL     the store: an SQLite file (default morvix.db), or a\n"
    "                   PostgreSQL database as postgres://USER@HOST/DB\n"
    "  -retain DURATION delete runs that ended longer ago than this (e.g. 30d,\n"
    "                   12h, 1h30m); default: keep them\n"
    "  -http ADDR       serve the web view on HOST:PORT (off by default); without\n"
    "                   -http-users, a loopback address only\n"
    "  -http-cert FILE  serve the web view over HTTPS with this PEM certificate\n"
    "                   chain (with -http-key; default: -tls-cert and -tls-key)\n"
    "  -http-key FILE   the PEM private key for -http-cert\n"
    "  -http-users FILE ask for a user and password (HTTP Basic, over HTTPS only)\n"
    "                   from the \"user:hash\" lines of FILE; hashes made with\n"
    "                   `mkpasswd -m yescrypt` or `htpasswd -B`\n"
    "  -http-host NAME  a host name the web view is reached by (repeatable or\n"
    "                   comma-separated); requests naming another are refused\n"
    "  -http-url URL    the web view as its readers reach it, for the hook's\n"
    "                   MORVIX_URL (default: the web view's scheme, its one\n"
    "                   -http-host or else its address, and its port)\n"
    "  -print           also show every line on standard output\n"
    "  -out DIR         also append every line to one file per certname in DIR\n"
    "                   (reopened on SIGHUP)\n"
    "  -grace SECONDS   on SIGINT or SIGTERM, let open streams finish for this long\n"
    "                   before cancelling them (default 5)\n"
    "  -resume-grace DURATION\n"
    "                   how long a run whose connection broke, or whose collector\n"
    "                   stopped, waits for its client to resume it before it ends\n"
    "                   as interrupted (default 2m)\n"
    "  -max-streams N   streams open at once (default 20000)\n"
    "  -max-connections N\n"
    "                   connections open at once; those past it are closed at\n"
    "                   once (default: the open-file limit less a reserve)\n"
    "  -max-connection-streams N\n"
    "                   streams open at once on one connection (default 100)\n"
    "  -max-source-streams N\n"
    "                   streams open at once from one IP address; every Unix-socket\n"
    "                   peer counts as one address (default 1000)\n"
    "  -max-source-connections N\n"
    "                   connections open at once from one IP address (default\n"
    "                   2000); near -max-connections, connections with no open\n"
    "                   stream are closed, oldest first, to make room\n"
    "  -max-certname-streams N\n"
    "                   with -client-ca, streams open at once for one verified\n"
    "                   certname (default 64)\n"
    "  -unfinished-mib N\n"
    "                   MiB of messages still arriving that all peers together\n"
    "                   may hold; past it their senders wait (default 256)\n"
    "  -on-failure COMMAND\n"
    "                   run COMMAND (split on blanks, no shell) for every failed\n"
    "                   run, with MORVIX_RUN, MORVIX_CERTNAME, MORVIX_ENDING,\n"
    "                   MORVIX_COMMAND, MORVIX_EXIT_STATUS or MORVIX_SIGNAL,\n"
    "                   MORVIX_DURATION and MORVIX_URL (with -http) in its\n"
    "                   environment; 4 at once, 100 more queued\n"
    "  -on-failure-timeout DURATION\n"
    "                   kill a hook still running after this long (default 60s)\n"
    "  -h, -help        show this help\n"
    "  -version         show the version\n";

namespace {

// Builds a fresh result instead of altering the caller's, so the options that come with an error
// are the defaults and not what had been parsed so far. Only the outcome and the text carry
// meaning.
ParsedArgs UsageError(std::string text) {
  ParsedArgs r;
  r.outcome = ParsedArgs::kUsageError;
  r.error = std::move(text);
  return r;
}

// A bad value, with what each option expects.
std::string BadValue(const std::string& flag, const std::string& value) {
  // Flags not named here fall through to the wording for a positive number, which suits the -max-
  // limits. A new flag of another kind needs its own branch, or its users are told to give a
  // number.
  std::string_view expected = flag == "grace"                ? "whole seconds expected"
                              : flag == "retain"             ? "a duration such as 30d or 12h expected"
                              : flag == "on-failure-timeout" ? "a duration such as 60s expected"
                              : flag == "resume-grace"       ? "a duration such as 2m expected"
                                                             : "a positive number expected";
  return "bad value for -" + flag + " (" + std::string(expected) + "): " + value;
}

}  // namespace

ParsedArgs ParseArgs(const std::vector<std::string>& args) {
  ParsedArgs r;
  Options& o = r.options;
  // Held as one string until the parse is over, when it is split into the program and arguments
  // that Options keeps.
  std::string onFailure;
  bool version = false;
  // The defaults are Options' own; kUsage, written by hand, describes the
  // flags, so they carry no usage text here.
  config::FlagSet fs;
  // With this an empty value is an error, as in "-out=", so in the checks below an empty string
  // means that the flag was not given.
  fs.RejectEmptyValues();
  fs.Text("listen", &o.listen, o.listen, "");
  fs.Text("tls-cert", &o.tlsCert, o.tlsCert, "");
  fs.Text("tls-key", &o.tlsKey, o.tlsKey, "");
  fs.Text("client-ca", &o.clientCa, o.clientCa, "");
  fs.Text("db", &o.db, o.db, "");
  fs.Text("out", &o.outDir, o.outDir, "");
  fs.Switch("print", &o.print, "");
  fs.Text("http", &o.http, o.http, "");
  fs.Text("http-cert", &o.httpCert, o.httpCert, "");
  fs.Text("http-key", &o.httpKey, o.httpKey, "");
  fs.Text("http-users", &o.httpUsers, o.httpUsers, "");
  // Each as given, a comma-separated list too: the web view splits them.
  fs.List("http-host", &o.httpHosts, "");
  fs.Text("http-url", &o.httpUrl, o.httpUrl, "");
  fs.Duration("retain", &o.retainNs, o.retainNs, "");
  // The number after the default is the least value accepted. Here it is 0, so that the server can
  // be told not to wait at all, while the stream and connection limits start at 1.
  fs.Int("grace", &o.graceSeconds, o.graceSeconds, 0, "");
  fs.Duration("resume-grace", &o.resumeGraceNs, o.resumeGraceNs, "");
  fs.Int("max-streams", &o.maxStreams, o.maxStreams, 1, "");
  // The default of 0 lies below the minimum of 1: it can only mean that the flag was not given,
  // and a user who passes 0 gets an error instead of the derived limit.
  fs.Int("max-connections", &o.maxConnections, o.maxConnections, 1, "");
  fs.Int("max-connection-streams", &o.maxConnectionStreams, o.maxConnectionStreams, 1, "");
  fs.Int("max-source-streams", &o.maxSourceStreams, o.maxSourceStreams, 1, "");
  fs.Int("max-source-connections", &o.maxSourceConnections, o.maxSourceConnections, 1, "");
  fs.Int("max-certname-streams", &o.maxCertStreams, o.maxCertStreams, 1, "");
  fs.Int("unfinished-mib", &o.unfinishedMiB, o.unfinishedMiB, 5, "");
  fs.Text("on-failure", &onFailure, "", "");
  fs.Duration("on-failure-timeout", &o.onFailureTimeoutNs, o.onFailureTimeoutNs, "");
  fs.Switch("version", &version, "");
  config::FlagResult parsed = fs.Parse(args);
  switch (parsed.kind) {
    // A help request ends the parse where it stands, so it wins over -version and over a bad flag
    // that comes after it.
    case config::FlagResult::Kind::kHelp: r.outcome = ParsedArgs::kHelp; return r;
    case config::FlagResult::Kind::kError:
      // Only a bad value gets its wording here, since what a flag expects is known to this
      // program; the other problems, such as an unknown flag or a lacking value, are worded by the
      // flag library.
      return UsageError(parsed.problem == config::FlagResult::Problem::kBadValue ? BadValue(parsed.flag, parsed.value)
                                                                                 : config::OptionError(parsed));
    case config::FlagResult::Kind::kParsed: break;
  }
  // Asked for among the flags, the version is all there is to do.
  if (version) {
    r.outcome = ParsedArgs::kVersion;
    return r;
  }
  // Flags end at the first plain argument, so in "-print x -listen y" the rest starts with x, and
  // only that first one is named.
  if (!parsed.rest.empty()) return UsageError("unexpected argument: " + parsed.rest.front());
  if (!onFailure.empty()) {
    // A value of blanks alone is not empty but splits into no words, which is why the list is
    // checked again after the split.
    o.onFailure = SplitCommand(onFailure);
    if (o.onFailure.empty()) return UsageError("option -on-failure needs a command");
  }
  // WasSet is needed because the timeout has a default of 60 seconds, so its value can't tell
  // whether the flag was given. This check must follow the split above, which fills o.onFailure.
  if (parsed.WasSet("on-failure-timeout") && o.onFailure.empty())
    return UsageError("-on-failure-timeout goes with -on-failure");
  if (!o.httpUrl.empty() && !ValidHttpUrl(o.httpUrl))
    return UsageError("bad value for -http-url (http:// or https:// and a host expected): " + o.httpUrl);
  // True when exactly one of the two is empty; both given or both left out pass.
  if (o.tlsCert.empty() != o.tlsKey.empty()) return UsageError("-tls-cert and -tls-key go together");
  if (o.httpCert.empty() != o.httpKey.empty()) return UsageError("-http-cert and -http-key go together");
  // -http-key is named in the message but not tested, because the check above has already made
  // sure that a key comes with a certificate. The order of the two checks matters for that.
  if ((!o.httpCert.empty() || !o.httpUsers.empty() || !o.httpHosts.empty()) && o.http.empty())
    return UsageError("-http-cert, -http-key, -http-users and -http-host need -http");
  // Testing the certificate alone is enough, as the pair was checked above.
  if (!o.clientCa.empty() && o.tlsCert.empty()) return UsageError("-client-ca needs -tls-cert and -tls-key");
  if (o.print && !o.outDir.empty()) return UsageError("-print and -out: choose one");
  return r;
}

}  // namespace collector
