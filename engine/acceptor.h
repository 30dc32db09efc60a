// The collector's own accept: connections up to the limit are handed to the
// workers in turn; those past it are accepted and closed at once (counted
// and logged), so the queue never fills with peers nobody serves. A spare
// descriptor is kept: when the process runs out of descriptors, it is given
// up for a moment to accept and close the waiting peer, so the collector
// neither spins on a full queue nor stops accepting once connections go.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/event_loop.h"
#include "engine/settings.h"
#include "net/listener.h"

namespace engine {

class Worker;

class Acceptor {
 public:
  Acceptor(net::Listening listener, const Settings* settings, std::vector<Worker*> workers, EventLoop* loop);
  ~Acceptor();
  // On the loop's thread.
  void Start();
  // Stops accepting: the listening sockets are closed (a Unix socket file
  // removed).
  void Stop();

 private:
  struct Port : EventLoop::Watcher {
    Acceptor* owner;
    int fd;
    void OnEvents(uint32_t) override { owner->acceptFrom(fd); }
  };
  void acceptFrom(int fd);
  void turnAway(int fd, std::string_view reason, const std::string& why);
  void shedIfNear();

  net::Listening listener_;
  const Settings* settings_;
  std::vector<Worker*> workers_;
  EventLoop* loop_;
  std::vector<std::unique_ptr<Port>> ports_;
  int spare_ = -1;
  size_t next_ = 0;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point lastShed_{};
};

}  // namespace engine
