// The HTTP/2 engine: one event loop
// per core (std::thread::hardware_concurrency), connections dealt to them in
// turn by the acceptor on the first.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "engine/acceptor.h"
#include "engine/settings.h"
#include "engine/worker.h"

namespace engine {

class Server {
 public:
  // Starts serving on `listener` (whose sockets it takes over) with
  // `loops` event loops (0: one per core).
  static sys::Result<std::unique_ptr<Server>> Start(net::Listening listener, Settings settings, int loops = 0);
  ~Server();

  // Stops accepting and sends GOAWAY, and every call hears that the
  // collector is stopping; streams still open after `grace` are reset
  // unless their calls answer them. Returns once every loop has closed its
  // connections (or a few seconds more have passed) and stopped; the
  // writer may still be storing what it was given.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  explicit Server(Settings settings) : settings_(std::move(settings)) {}

  Settings settings_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<Acceptor> acceptor_;
  bool stopped_ = false;
};

}  // namespace engine
