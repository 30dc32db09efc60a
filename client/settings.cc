#include "client/settings.h"

#include <string>
#include <utility>
#include <vector>

#include "config/flags.h"

namespace client {

class SettingsBuilder {
 public:
  // Defines the flags, in this order, on the fields of s and on *version,
  // setting their defaults. The usage text sorts them by name.
  static config::FlagSet Define(Settings& s, bool* version) {
    config::FlagSet fs;
    fs.Text("server", &s.server_, "", "Server endpoint");
    fs.Text("cert", &s.cert_, "", "Puppet certname");
    fs.Bool("continue-on-disconnect", &s.continueOnDisconnect_, true, "Continue running cmd if server disconnects");
    fs.Bool("no-tls", &s.noTls_, false, "Do not use TLS to connect to server");
    fs.Bool("version", version, false, "Print the version and exit");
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
    Settings scratch;
    bool version = false;
    std::string out = "Usage of ";
    out.append(program);
    out += ": [flags] [your-cmd cmdarg1 amdarg2 ...] \n";
    out += Define(scratch, &version).Defaults();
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
