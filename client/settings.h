// The client's settings, read once from its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace client {

class Settings {
 public:
  const std::string& Server() const { return server_; }
  bool ContinueOnDisconnect() const { return continueOnDisconnect_; }
  const std::vector<std::string>& Command() const { return command_; }
  const std::string& Cert() const { return cert_; }
  bool NoTls() const { return noTls_; }
  // Output and diagnostics held back, and shown at the end only when the
  // command failed or a line did not reach the server.
  bool Quiet() const { return quiet_; }
  // The job the run belongs to (-job); empty: the command text names it.
  const std::string& Job() const { return job_; }
  // How long a named run whose command has ended goes on trying to reach a
  // collector that is away, in nanoseconds; 0: the default. Not in the
  // usage text: for tests that cannot wait the default out.
  int64_t ResumeWait() const { return resumeWait_; }

 private:
  friend class SettingsBuilder;
  std::string server_;
  bool continueOnDisconnect_ = true;
  std::vector<std::string> command_;
  std::string cert_;
  bool noTls_ = false;
  bool quiet_ = false;
  std::string job_;
  int64_t resumeWait_ = 0;
};

// The command line turned into a value; LoadSettings maps each outcome onto
// its output and exit status.
struct Parsed {
  enum class Outcome {
    kSettings,        // settings is complete: server and command not empty
    kHelp,            // usage text, status 0
    kVersion,         // "morvix-client VERSION" on standard output, status 0
    kSyntaxError,     // error, a newline and the usage text, status 2
    kMissingServer,   // status 1
    kMissingCommand,  // status 1
  };
  Outcome outcome = Outcome::kSettings;
  Settings settings;
  std::string error;  // for kSyntaxError, without newline
};

// Parses the arguments that follow the program name.
Parsed ParseCommandLine(std::span<const std::string> args);

// The whole usage text for a client started as program (argv[0]).
std::string UsageText(std::string_view program);

// What an empty argument vector is taken to be called.
inline constexpr std::string_view kDefaultProgramName = "morvix-client";

// An end before the command starts: the text to write (all of it, at once),
// where, and the status to exit with.
struct EarlyExit {
  int status = 0;
  int fd = 2;  // standard error; standard output for the version
  std::string text;
};

// What the command line asks for: the settings to run the command with, or,
// without them, an early exit.
struct Startup {
  std::optional<Settings> settings;
  EarlyExit exit;
};

// Reads the argument vector (argv[0] is the program name as invoked). Without
// settings, the exit says: status 0 after a help request (the usage text on
// standard error) or a version request (the version on standard output), 2
// after a syntax error (message and usage text on standard error), 1 when
// the server endpoint or the command is missing (one line on standard
// error). Writes nothing itself. An empty vector (argc 0) counts as
// "morvix-client" run without arguments.
Startup LoadSettings(int argc, char** argv);

}  // namespace client
