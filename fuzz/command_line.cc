// The client's command line: any argument vector (the input split at NUL
// bytes, as the kernel hands arguments over), flags with one or two dashes,
// values holding any bytes. Settings that parse are written back in one
// canonical spelling and must read the same again; no outcome may leave the
// settings half made.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/settings.h"
#include "config/flags.h"
#include "fuzz/check.h"

namespace {

std::vector<std::string> splitArgs(std::string_view in) {
  std::vector<std::string> args;
  if (in.empty()) return args;
  size_t start = 0;
  for (;;) {
    const size_t nul = in.find('\0', start);
    args.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return args;
}

bool sameSettings(const client::Settings& a, const client::Settings& b) {
  return a.Server() == b.Server() && a.Cert() == b.Cert() && a.NoTls() == b.NoTls() &&
         a.ContinueOnDisconnect() == b.ContinueOnDisconnect() && a.Command() == b.Command();
}

// The settings spelt out in full: every flag, text values as the argument
// after the flag (so any bytes pass), booleans with "=", then "--".
std::vector<std::string> canonical(const client::Settings& c) {
  std::vector<std::string> args = {"-server",
                                   c.Server(),
                                   "--cert",
                                   c.Cert(),
                                   std::string("-no-tls=") + (c.NoTls() ? "true" : "false"),
                                   std::string("--continue-on-disconnect=") + (c.ContinueOnDisconnect() ? "1" : "0"),
                                   "--"};
  args.insert(args.end(), c.Command().begin(), c.Command().end());
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = splitArgs(std::string_view(reinterpret_cast<const char*>(data), size));
  const client::Parsed p = client::ParseCommandLine(args);
  switch (p.outcome) {
    case client::Parsed::Outcome::kSettings: {
      FUZZ_CHECK(!p.settings.Server().empty() && !p.settings.Command().empty());
      // The command words are the arguments after the flags, untouched.
      FUZZ_CHECK(p.settings.Command().size() <= args.size());
      FUZZ_CHECK(std::equal(p.settings.Command().begin(), p.settings.Command().end(),
                            args.end() - static_cast<std::ptrdiff_t>(p.settings.Command().size())));
      const client::Parsed again = client::ParseCommandLine(canonical(p.settings));
      FUZZ_CHECK(again.outcome == client::Parsed::Outcome::kSettings);
      FUZZ_CHECK(sameSettings(again.settings, p.settings));
      break;
    }
    case client::Parsed::Outcome::kSyntaxError: FUZZ_CHECK(!p.error.empty()); break;
    case client::Parsed::Outcome::kMissingServer: FUZZ_CHECK(p.settings.Server().empty()); break;
    case client::Parsed::Outcome::kMissingCommand:
      FUZZ_CHECK(!p.settings.Server().empty() && p.settings.Command().empty());
      break;
    case client::Parsed::Outcome::kHelp:
    case client::Parsed::Outcome::kVersion: break;
  }
  // Whatever the first argument is, it can name the program in the usage.
  const std::string usage = client::UsageText(args.empty() ? client::kDefaultProgramName : args[0]);
  FUZZ_CHECK(usage.starts_with("Usage of ") && usage.back() == '\n');
  bool value = false;
  if (!args.empty() && config::ParseBool(args[0], &value)) FUZZ_CHECK(args[0].size() <= 5);
  return 0;
}
