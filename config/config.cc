/*
 * Takes the server address from a leading "-server" pair and keeps what follows as the command,
 * unparsed, so a "-server" further on is an ordinary command word.
 */
#include "config/config.h"

#include "diag/diag.h"

namespace config {

class Builder {
 public:
  static Config Load(int argc, char** argv) {
    Config c;
    int i = 1;
    if (i + 1 < argc && std::string(argv[i]) == "-server") {
      c.server_ = argv[i + 1];
      i += 2;
    }
    if (c.server_.empty()) diag::Fatal("Server address not provided. Quitting...");
    for (; i < argc; ++i) c.command_.push_back(argv[i]);
    if (c.command_.empty()) diag::Fatal("Command not provided. Quitting...");
    return c;
  }
};

Config LoadConfig(int argc, char** argv) { return Builder::Load(argc, argv); }

}  // namespace config
