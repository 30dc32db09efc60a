// One thread's wait for its descriptors: epoll, an eventfd through which
// other threads hand it work (closures, or the tags of objects that have
// news, such as streams the store writer moved on), a heap of deadlines
// kept in the timers themselves, and the queue of what died during a
// round, freed after it.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // What a deadline calls. It carries its own place in the loop's heap:
  // ten thousand held connections each have one armed, and a side table
  // (or cancelled entries left in the heap) would cost each of them more
  // than these few bytes. Its owner disarms it before it goes.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void OnTimer(Clock::time_point now) = 0;
    bool armed() const { return slot_ != kUnarmed; }

   private:
    friend class EventLoop;
    static constexpr uint32_t kUnarmed = UINT32_MAX;
    uint32_t slot_ = kUnarmed;
  };

  static sys::Result<std::unique_ptr<EventLoop>> New();
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // --- the loop's own thread only.
  void Watch(int fd, uint32_t events, Watcher* w);
  void Modify(int fd, uint32_t events, Watcher* w);
  void Unwatch(int fd);
  // Called every `period` (one for the loop: its log flushing and the like),
  // on a grid of the clock: deadlines rounded to the same grid share its
  // wake-up.
  void OnTick(std::chrono::milliseconds period, std::function<void(Clock::time_point)> fn);
  // A new period for the tick, from the next one on (or sooner, when it is
  // shorter).
  void TickEvery(std::chrono::milliseconds period);
  // A deadline: `timer` is called once at `when` unless cancelled first;
  // arming an armed timer moves its deadline. A heap, so that ten thousand
  // idle connections cost nothing per round.
  void At(Clock::time_point when, Timer* timer);
  void Cancel(Timer* timer);
  // When an armed timer is due.
  Clock::time_point Due(const Timer* timer) const { return heap_[timer->slot_].due; }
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
  // The heap of armed timers by deadline (those due at once in no
  // particular order). The deadline is kept beside the pointer: a round
  // that fires thousands of connections' timers then walks this array
  // rather than thousands of connections.
  struct Armed {
    Clock::time_point due;
    Timer* timer;
  };
  void place(const Armed& a, size_t slot);
  void siftUp(size_t slot);
  void siftDown(size_t slot);
  void remove(Timer* t);
  Notifiable* tagged(uint64_t tag) const;  // null: not (or no longer) registered

  const int epfd_, wakefd_;
  ThreadRule rule_;
  std::chrono::milliseconds tickPeriod_{1000};
  Clock::time_point nextTick_{};
  std::function<void(Clock::time_point)> tick_;
  std::vector<Armed> heap_;
  // The registered objects, a tag naming its slot (low half, from 1) and
  // the slot's generation (high half), so that a stale tag finds nothing
  // once its slot is taken again: a slot costs a held stream less than a
  // hash node would.
  struct Tagged {
    Notifiable* n = nullptr;
    uint32_t generation = 0;
  };
  std::vector<Tagged> tagged_;
  std::vector<uint32_t> freeTags_;
  FreeQueue dying_;
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  std::vector<uint64_t> tags_;
  bool stop_ = false;
  bool woken_ = false;  // an eventfd write is pending
};

}  // namespace engine
