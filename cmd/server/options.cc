#include "cmd/server/options.h"

#include <charconv>
#include <string_view>

namespace server {

const char kUsage[] =
    "Usage: morvix-server [-listen ADDR] [-tls-cert FILE -tls-key FILE] [-out DIR]\n"
    "                     [-grace SECONDS]\n"
    "\n"
    "Reference log server for morvix-client, for demonstrations and tests: receives\n"
    "Morvix/SendLog streams and shows every line as it arrives, or appends it to one\n"
    "file per certname.\n"
    "\n"
    "  -listen ADDR     where to listen: HOST:PORT, :PORT (every interface),\n"
    "                   unix:PATH or unix-abstract:NAME; port 0 picks a free port\n"
    "                   (default localhost:50051)\n"
    "  -tls-cert FILE   serve TLS with this PEM certificate chain (with -tls-key)\n"
    "  -tls-key FILE    the PEM private key for -tls-cert\n"
    "  -out DIR         append lines to one file per certname in DIR instead of\n"
    "                   writing them to standard output\n"
    "  -grace SECONDS   on SIGINT or SIGTERM, let open streams finish for this long\n"
    "                   before cancelling them (default 5)\n"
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
    std::string* target = nullptr;
    std::string_view key = name.substr(0, name.find('='));
    if (key == "listen")
      target = &o.listen;
    else if (key == "tls-cert")
      target = &o.tlsCert;
    else if (key == "tls-key")
      target = &o.tlsKey;
    else if (key == "out")
      target = &o.outDir;
    std::string value;
    if (key != "grace" && target == nullptr) return UsageError("unknown option: -" + std::string(key));
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return UsageError("option -" + std::string(key) + " needs a value");
    }
    if (value.empty()) return UsageError("option -" + std::string(key) + " needs a non-empty value");
    if (target != nullptr) {
      *target = value;
      continue;
    }
    int secs = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    if (ec != std::errc() || end != value.data() + value.size() || secs < 0)
      return UsageError("bad value for -grace (whole seconds expected): " + value);
    o.graceSeconds = secs;
  }
  if (o.tlsCert.empty() != o.tlsKey.empty())
    return UsageError("-tls-cert and -tls-key go together");
  return r;
}

}  // namespace server
