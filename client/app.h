// The main task's record, shared with the connection and shipping code.
#pragma once

#include <functional>
#include <memory>
#include <string>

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
  // A new call like conn, through the same target with the same options,
  // that resumes the named run it is given; unset when there is no conn.
  std::function<std::unique_ptr<transport::LogStream>(std::string resume)> reconnect;
};

}  // namespace client
