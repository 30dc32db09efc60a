// The SendLog service on the collector's own HTTP/2 stack: one event loop
// per core (std::thread::hardware_concurrency), connections dealt to them in
// turn by the acceptor on the first.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "collector/acceptor.h"
#include "collector/serve_context.h"
#include "collector/worker.h"

namespace collector {

class Server {
 public:
  // Starts serving on `listener` (whose sockets it takes over) with
  // `loops` event loops (0: one per core).
  static sys::Result<std::unique_ptr<Server>> Start(Listener listener, ServeContext context, int loops = 0);
  ~Server();

  // Stops accepting and sends GOAWAY; streams still open after `grace` are
  // reset and their runs cancelled. Returns once every loop has stopped;
  // the writer may still be storing what it was given.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  explicit Server(ServeContext context) : context_(std::move(context)) {}

  ServeContext context_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<Acceptor> acceptor_;
  bool stopped_ = false;
};

}  // namespace collector
