#include "client/settings.h"

#include <string>
#include <utility>
#include <vector>

#include "config/flags.h"

namespace client {
namespace {

// After the first line of the usage text, which names the program as it was
// started. Written by hand, as the collector's is: the flags carry no text.
constexpr char kHelp[] =
    "\n"
    "Runs one command with /bin/bash -c (its words joined with single spaces,\n"
    "standard input /dev/null), shows everything it prints exactly as if it had\n"
    "been run directly, and ships every output line, as it is printed, to a log\n"
    "server (Morvix/SendLog), tagged with the machine's Puppet certname. Flags come\n"
    "before the command's words; \"--\" ends them. The command's exit status is the\n"
    "client's (255 when a signal ended it); a server that is down or misbehaves is\n"
    "told on standard error and never stands in the way of the command.\n"
    "\n"
    "  -server TARGET   the log server (required): HOST:PORT, :PORT (this machine),\n"
    "                   dns:HOST[:PORT], unix:PATH, unix-abstract:NAME or\n"
    "                   passthrough:///ADDRESS\n"
    "  -cert CERTNAME   the Puppet certname sent with the stream; its agent\n"
    "                   certificate is presented when the server asks for one\n"
    "  -no-tls          plaintext HTTP/2 instead of TLS\n"
    "  -continue-on-disconnect=false\n"
    "                   when the target cannot be used at all, exit with status 1\n"
    "                   instead of running the command (default true: run it,\n"
    "                   shipping nothing)\n"
    "  -quiet           show nothing unless the command or the shipping fails\n"
    "  -job NAME        the job the run belongs to (a cron job, a deploy); default:\n"
    "                   the command text. A server that keeps jobs learns each\n"
    "                   job's period and tells when one is late\n"
    "  -h, -help        show this help\n"
    "  -version         show the version\n";

}  // namespace

class SettingsBuilder {
 public:
  // Defines the flags on the fields of s and on *version, setting their
  // defaults; kHelp describes them.
  static config::FlagSet Define(Settings& s, bool* version) {
    config::FlagSet fs;
    fs.Text("server", &s.server_, "", "");
    fs.Text("cert", &s.cert_, "", "");
    fs.Bool("continue-on-disconnect", &s.continueOnDisconnect_, true, "");
    fs.Bool("no-tls", &s.noTls_, false, "");
    fs.Bool("quiet", &s.quiet_, false, "");
    fs.Text("job", &s.job_, "", "");
    fs.Duration("resume-wait", &s.resumeWait_, 0, "");
    fs.Bool("version", version, false, "");
    return fs;
  }

  static Parsed Parse(std::span<const std::string> args) {
    Parsed p;
    bool version = false;
    config::FlagSet fs = Define(p.settings, &version);
    config::FlagResult r = fs.Parse(args);
    switch (r.kind) {
      case config::FlagResult::Kind::kHelp: p.outcome = Parsed::Outcome::kHelp; return p;
      case config::FlagResult::Kind::kError:
        p.outcome = Parsed::Outcome::kSyntaxError;
        p.error = std::move(r.error);
        return p;
      case config::FlagResult::Kind::kParsed: break;
    }
    // Asked for among the flags, the version is all there is to do.
    if (version) {
      p.outcome = Parsed::Outcome::kVersion;
      return p;
    }
    // An empty value counts as no server at all.
    if (p.settings.server_.empty()) {
      p.outcome = Parsed::Outcome::kMissingServer;
      return p;
    }
    p.settings.command_ = std::move(r.rest);
    if (p.settings.command_.empty()) {
      p.outcome = Parsed::Outcome::kMissingCommand;
      return p;
    }
    return p;
  }

  static std::string Usage(std::string_view program) {
    std::string out = "Usage of ";
    out.append(program);
    out += ": [flags] [your-cmd cmdarg1 amdarg2 ...] \n";
    out += kHelp;
    return out;
  }
};

Parsed ParseCommandLine(std::span<const std::string> args) { return SettingsBuilder::Parse(args); }

std::string UsageText(std::string_view program) { return SettingsBuilder::Usage(program); }

Startup LoadSettings(int argc, char** argv) {
  // An empty vector has no program name and no arguments; it gets a name for
  // the usage header and then fails like any run without a server.
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : kDefaultProgramName;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  Parsed p = ParseCommandLine(args);
  Startup s;
  switch (p.outcome) {
    case Parsed::Outcome::kSettings: s.settings = std::move(p.settings); break;
    case Parsed::Outcome::kHelp: s.exit = {0, 2, UsageText(program)}; break;
    case Parsed::Outcome::kVersion: s.exit = {0, 1, "morvix-client " MORVIX_VERSION "\n"}; break;
    // One text, written at once, so nothing can come between the message
    // and the usage.
    case Parsed::Outcome::kSyntaxError: s.exit = {2, 2, p.error + "\n" + UsageText(program)}; break;
    case Parsed::Outcome::kMissingServer: s.exit = {1, 2, "Server address not provided. Quitting...\n"}; break;
    case Parsed::Outcome::kMissingCommand: s.exit = {1, 2, "Command not provided. Quitting...\n"}; break;
  }
  return s;
}

}  // namespace client
