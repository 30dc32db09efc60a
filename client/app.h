// The main task's record, shared with the connection and shipping code.
#pragma once

#include <memory>

#include "client/settings.h"
#include "client/terminal.h"
#include "transport/log_stream.h"

namespace client {

struct App {
  const Settings* settings = nullptr;
  // Where the mirrored output and the diagnostic lines go.
  Terminal* terminal = nullptr;
  // The one call to the log server, connecting from the moment it exists;
  // null when the target could not be used and the run goes on without
  // shipping.
  std::unique_ptr<transport::LogStream> conn;
};

}  // namespace client
