// One thread's wait for its descriptors: epoll, an eventfd through which
// other threads hand it work (closures, or the tags of streams the store
// writer has news for), and a tick for the timers of what it owns.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sys/result.h"

namespace collector {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // What gets a descriptor's events.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    virtual void OnEvents(uint32_t events) = 0;
  };

  static sys::Result<std::unique_ptr<EventLoop>> New();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop's own thread only.
  void Watch(int fd, uint32_t events, Watcher* w);
  void Modify(int fd, uint32_t events, Watcher* w);
  void Unwatch(int fd);
  // Called every `period` on the loop's thread.
  void OnTick(std::chrono::milliseconds period, std::function<void(Clock::time_point)> fn);
  // Called after every round of events (where owners free what closed
  // during it: a later event of the same round may still name it).
  void AfterRound(std::function<void()> fn) { afterRound_ = std::move(fn); }
  // Called with the tags that Notify gathered.
  void OnTags(std::function<void(const std::vector<uint64_t>&)> fn);

  // Any thread.
  void Post(std::function<void()> fn);
  void Notify(uint64_t tag);
  void Stop();

  // Runs until Stop.
  void Run();

 private:
  EventLoop(int epfd, int wakefd) : epfd_(epfd), wakefd_(wakefd) {}
  void wake();
  void drain();

  const int epfd_, wakefd_;
  std::chrono::milliseconds tickPeriod_{1000};
  std::function<void(Clock::time_point)> tick_;
  std::function<void(const std::vector<uint64_t>&)> onTags_;
  std::function<void()> afterRound_;
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  std::vector<uint64_t> tags_;
  bool stop_ = false;
  bool woken_ = false;  // an eventfd write is pending
};

}  // namespace collector
