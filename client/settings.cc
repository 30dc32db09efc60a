#include "client/settings.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "client/parse.h"
#include "config/flags.h"
#include "diag/diag.h"

namespace config {

class Builder {
 public:
  // Defines the flags, in this order, on the fields of c, setting c's
  // defaults. The usage text sorts them by name.
  static FlagSet Define(Config& c) {
    FlagSet fs;
    fs.Text("server", &c.server_, "", "Server endpoint");
    fs.Text("cert", &c.cert_, "", "Puppet certname");
    fs.Bool("continue-on-disconnect", &c.continueOnDisconnect_, true, "Continue running cmd if server disconnects");
    fs.Bool("no-tls", &c.noTLS_, false, "Do not use TLS to connect to server");
    return fs;
  }

  static Parsed Parse(std::span<const std::string> args) {
    Parsed p;
    FlagSet fs = Define(p.config);
    FlagResult r = fs.Parse(args);
    switch (r.kind) {
      case FlagResult::Kind::kHelp: p.outcome = Parsed::Outcome::kHelp; return p;
      case FlagResult::Kind::kError:
        p.outcome = Parsed::Outcome::kSyntaxError;
        p.error = std::move(r.error);
        return p;
      case FlagResult::Kind::kParsed: break;
    }
    // An empty value counts as no server at all.
    if (p.config.server_.empty()) {
      p.outcome = Parsed::Outcome::kMissingServer;
      return p;
    }
    p.config.command_ = std::move(r.rest);
    if (p.config.command_.empty()) {
      p.outcome = Parsed::Outcome::kMissingCommand;
      return p;
    }
    return p;
  }

  static std::string Usage(std::string_view program) {
    Config scratch;
    std::string out = "Usage of ";
    out.append(program);
    out += ": [flags] [your-cmd cmdarg1 amdarg2 ...] \n";
    out += Define(scratch).Defaults();
    return out;
  }
};

Parsed ParseCommandLine(std::span<const std::string> args) { return Builder::Parse(args); }

std::string UsageText(std::string_view program) { return Builder::Usage(program); }

Config LoadConfig(int argc, char** argv) {
  // Diagnostic lines are bare from the start (diag writes them that way).
  // An empty vector has no program name and no arguments; it gets a name for
  // the usage header and then fails like any run without a server.
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : kDefaultProgramName;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  Parsed p = ParseCommandLine(args);
  switch (p.outcome) {
    case Parsed::Outcome::kSettings: return std::move(p.config);
    case Parsed::Outcome::kHelp: diag::WriteWhole(2, UsageText(program)); std::exit(0);
    case Parsed::Outcome::kSyntaxError:
      // One write, so nothing can come between the message and the usage.
      diag::WriteWhole(2, p.error + "\n" + UsageText(program));
      std::exit(2);
    case Parsed::Outcome::kMissingServer: diag::Fatal("Server address not provided. Quitting...");
    case Parsed::Outcome::kMissingCommand: diag::Fatal("Command not provided. Quitting...");
  }
  std::abort();  // every outcome is handled above
}

}  // namespace config
