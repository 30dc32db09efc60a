// The main task's record, shared with the connection and shipping code.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/settings.h"
#include "transport/log_stream.h"

namespace client {

// The settings as the executable sees them: read-only, five getters.
class Config {
 public:
  virtual ~Config() = default;
  virtual const std::string& Server() const = 0;
  virtual bool ContinueOnDisconnect() const = 0;
  virtual const std::vector<std::string>& Command() const = 0;
  virtual const std::string& Cert() const = 0;
  virtual bool NoTLS() const = 0;
};

// The settings read from the command line, seen through the interface above.
class ConfigView final : public Config {
 public:
  explicit ConfigView(config::Config c) : c_(std::move(c)) {}
  const std::string& Server() const override { return c_.Server(); }
  bool ContinueOnDisconnect() const override { return c_.ContinueOnDisconnect(); }
  const std::vector<std::string>& Command() const override { return c_.Command(); }
  const std::string& Cert() const override { return c_.Cert(); }
  bool NoTLS() const override { return c_.NoTLS(); }

 private:
  config::Config c_;
};

struct App {
  const Config* config = nullptr;
  // The one call to the log server, connecting from the moment it exists;
  // null when the target could not be used and the run goes on without
  // shipping.
  std::unique_ptr<transport::LogStream> conn;
};

}  // namespace client
