// One thread's wait for its descriptors: epoll, an eventfd through which
// other threads hand it work (closures, or the tags of objects that have
// news, such as streams the store writer moved on), a heap of deadlines,
// and the queue of what died during a round, freed after it.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

#include "engine/free_queue.h"
#include "engine/thread_rule.h"
#include "sys/result.h"

namespace engine {

// How another thread tells a loop that an object of it has news: note the
// tag, wake the loop. Called from any thread; never blocks for long.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void Wake(uint64_t tag) = 0;
};

class EventLoop : public Waker {
 public:
  using Clock = std::chrono::steady_clock;

  // What gets a descriptor's events.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    virtual void OnEvents(uint32_t events) = 0;
  };
  // What gets the news for a tag (see Register).
  class Notifiable {
   public:
    virtual ~Notifiable() = default;
    virtual void OnNotify() = 0;
  };
  // What a deadline calls.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void OnTimer(Clock::time_point now) = 0;
  };
  using TimerId = uint64_t;

  static sys::Result<std::unique_ptr<EventLoop>> New();
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // --- the loop's own thread only.
  void Watch(int fd, uint32_t events, Watcher* w);
  void Modify(int fd, uint32_t events, Watcher* w);
  void Unwatch(int fd);
  // Called every `period` (one for the loop: its log flushing and the like).
  void OnTick(std::chrono::milliseconds period, std::function<void(Clock::time_point)> fn);
  // A deadline: `timer` is called once at `when` unless cancelled first. A
  // heap, so that ten thousand idle connections cost nothing per round.
  TimerId At(Clock::time_point when, Timer* timer);
  void Cancel(TimerId id);
  // A tag for `n`: Wake(tag) from any thread calls n->OnNotify() on this
  // one, unless the tag was unregistered by then.
  uint64_t Register(Notifiable* n);
  void Unregister(uint64_t tag);
  // Freed after this round.
  FreeQueue& Dying() { return dying_; }
  const ThreadRule& rule() const { return rule_; }

  // --- any thread.
  void Post(std::function<void()> fn);
  void Wake(uint64_t tag) override;
  void Stop();

  // Runs until Stop, on the calling thread (which the loop's objects then
  // belong to).
  void Run();

 private:
  EventLoop(int epfd, int wakefd) : epfd_(epfd), wakefd_(wakefd) {}
  void wake();
  void drain();
  void runTimers(Clock::time_point now);
  int waitMillis(Clock::time_point now) const;

  const int epfd_, wakefd_;
  ThreadRule rule_;
  std::chrono::milliseconds tickPeriod_{1000};
  Clock::time_point nextTick_{};
  std::function<void(Clock::time_point)> tick_;
  struct Deadline {
    Clock::time_point when;
    TimerId id;
    bool operator>(const Deadline& o) const { return when > o.when || (when == o.when && id > o.id); }
  };
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>> deadlines_;
  std::unordered_map<TimerId, Timer*> timers_;  // the armed ones
  TimerId nextTimer_ = 1;
  std::unordered_map<uint64_t, Notifiable*> tagged_;
  uint64_t nextTag_ = 1;
  FreeQueue dying_;
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  std::vector<uint64_t> tags_;
  bool stop_ = false;
  bool woken_ = false;  // an eventfd write is pending
};

}  // namespace engine
