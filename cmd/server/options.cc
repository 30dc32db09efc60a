#include "cmd/server/options.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "collector/failure_hook.h"
#include "config/duration.h"

namespace collector {

const char kUsage[] =
    "Usage: morvix-server [-listen ADDR] [-tls-cert FILE -tls-key FILE [-client-ca FILE]]\n"
    "                     [-db PATH|URL] [-retain DURATION] [-print] [-out DIR]\n"
    "                     [-http ADDR [-http-cert FILE -http-key FILE] [-http-users FILE]\n"
    "                      [-http-host NAME]...]\n"
    "                     [-grace SECONDS] [-max-streams N] [-max-connections N]\n"
    "                     [-max-connection-streams N] [-max-source-streams N]\n"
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
    "  -print           also show every line on standard output\n"
    "  -out DIR         also append every line to one file per certname in DIR\n"
    "                   (reopened on SIGHUP)\n"
    "  -grace SECONDS   on SIGINT or SIGTERM, let open streams finish for this long\n"
    "                   before cancelling them (default 5)\n"
    "  -max-streams N   streams open at once (default 20000)\n"
    "  -max-connections N\n"
    "                   connections open at once; those past it are closed at\n"
    "                   once (default: the open-file limit less a reserve)\n"
    "  -max-connection-streams N\n"
    "                   streams open at once on one connection (default 100)\n"
    "  -max-source-streams N\n"
    "                   streams open at once from one IP address; every Unix-socket\n"
    "                   peer counts as one address (default 1000)\n"
    "  -on-failure COMMAND\n"
    "                   run COMMAND (split on blanks, no shell) for every failed\n"
    "                   run, with MORVIX_RUN, MORVIX_CERTNAME, MORVIX_ENDING,\n"
    "                   MORVIX_COMMAND, MORVIX_EXIT_STATUS or MORVIX_SIGNAL,\n"
    "                   MORVIX_DURATION and MORVIX_URL (with -http) in its\n"
    "                   environment; 4 at once, 100 more queued\n"
    "  -on-failure-timeout DURATION\n"
    "                   kill a hook still running after this long (default 60s)\n"
    "  -h, -help        show this help\n";

namespace {

ParsedArgs UsageError(std::string text) {
  ParsedArgs r;
  r.outcome = ParsedArgs::kUsageError;
  r.error = std::move(text);
  return r;
}

}  // namespace

ParsedArgs ParseArgs(const std::vector<std::string>& args) {
  ParsedArgs r;
  Options& o = r.options;
  std::string httpHost;
  std::string retain, grace, maxStreams, maxConn, maxConnections, maxSource, onFailure, onFailureTimeout;
  struct Flag {
    std::string_view name;
    std::string* value;
  };
  const Flag flags[] = {{"listen", &o.listen},   {"tls-cert", &o.tlsCert},
                        {"tls-key", &o.tlsKey},  {"db", &o.db},
                        {"client-ca", &o.clientCa},
                        {"out", &o.outDir},      {"http", &o.http},
                        {"http-cert", &o.httpCert}, {"http-key", &o.httpKey},
                        {"http-users", &o.httpUsers}, {"http-host", &httpHost},
                        {"retain", &retain},     {"grace", &grace},
                        {"max-streams", &maxStreams}, {"max-connection-streams", &maxConn},
                        {"max-connections", &maxConnections}, {"max-source-streams", &maxSource},
                        {"on-failure", &onFailure}, {"on-failure-timeout", &onFailureTimeout}};
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return UsageError("unexpected argument: " + std::string(arg));
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return UsageError("bad option: " + std::string(arg));
    if (name == "h" || name == "help") {
      r.outcome = ParsedArgs::kHelp;
      return r;
    }
    std::string_view key = name.substr(0, name.find('='));
    if (key == "print") {
      if (key.size() != name.size()) return UsageError("option -print takes no value");
      o.print = true;
      continue;
    }
    const Flag* flag = nullptr;
    for (const Flag& f : flags)
      if (f.name == key) flag = &f;
    if (flag == nullptr) return UsageError("unknown option: -" + std::string(key));
    std::string value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return UsageError("option -" + std::string(key) + " needs a value");
    }
    if (value.empty()) return UsageError("option -" + std::string(key) + " needs a non-empty value");
    *flag->value = value;
    if (flag->value == &httpHost) o.httpHosts.push_back(value);
  }
  auto count = [](const std::string& text, int* out, int least) {
    if (text.empty()) return true;
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < least) return false;
    *out = n;
    return true;
  };
  if (!count(grace, &o.graceSeconds, 0))
    return UsageError("bad value for -grace (whole seconds expected): " + grace);
  if (!count(maxStreams, &o.maxStreams, 1))
    return UsageError("bad value for -max-streams (a positive number expected): " + maxStreams);
  if (!count(maxConn, &o.maxConnectionStreams, 1))
    return UsageError("bad value for -max-connection-streams (a positive number expected): " + maxConn);
  if (!count(maxConnections, &o.maxConnections, 1))
    return UsageError("bad value for -max-connections (a positive number expected): " + maxConnections);
  if (!count(maxSource, &o.maxSourceStreams, 1))
    return UsageError("bad value for -max-source-streams (a positive number expected): " + maxSource);
  if (!retain.empty()) {
    auto ns = config::ParseDuration(retain);
    if (!ns) return UsageError("bad value for -retain (a duration such as 30d or 12h expected): " + retain);
    o.retainNs = *ns;
  }
  if (!onFailure.empty()) {
    o.onFailure = SplitCommand(onFailure);
    if (o.onFailure.empty()) return UsageError("option -on-failure needs a command");
  }
  if (!onFailureTimeout.empty()) {
    auto ns = config::ParseDuration(onFailureTimeout);
    if (!ns) return UsageError("bad value for -on-failure-timeout (a duration such as 60s expected): " + onFailureTimeout);
    if (o.onFailure.empty()) return UsageError("-on-failure-timeout goes with -on-failure");
    o.onFailureTimeoutNs = *ns;
  }
  if (o.tlsCert.empty() != o.tlsKey.empty())
    return UsageError("-tls-cert and -tls-key go together");
  if (o.httpCert.empty() != o.httpKey.empty())
    return UsageError("-http-cert and -http-key go together");
  if ((!o.httpCert.empty() || !o.httpUsers.empty() || !o.httpHosts.empty()) && o.http.empty())
    return UsageError("-http-cert, -http-key, -http-users and -http-host need -http");
  if (!o.clientCa.empty() && o.tlsCert.empty()) return UsageError("-client-ca needs -tls-cert and -tls-key");
  if (o.print && !o.outDir.empty()) return UsageError("-print and -out: choose one");
  return r;
}

}  // namespace collector
