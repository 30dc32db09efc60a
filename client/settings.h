// The client's settings, read once from its command line.
#pragma once

#include <string>
#include <vector>

namespace config {

class Config {
 public:
  const std::string& Server() const { return server_; }
  bool ContinueOnDisconnect() const { return continueOnDisconnect_; }
  const std::vector<std::string>& Command() const { return command_; }
  const std::string& Cert() const { return cert_; }
  bool NoTLS() const { return noTLS_; }

 private:
  friend class Builder;
  std::string server_;
  bool continueOnDisconnect_ = true;
  std::vector<std::string> command_;
  std::string cert_;
  bool noTLS_ = false;
};

// Reads the argument vector (argv[0] is the program name as invoked) and
// returns the settings, or ends the process: status 0 after a help request,
// 2 after a syntax error (message and usage text on standard error), 1 when
// the server endpoint or the command is missing. Writes nothing on success.
// An empty vector (argc 0) counts as "morvix-client" run without arguments.
Config LoadConfig(int argc, char** argv);

}  // namespace config
