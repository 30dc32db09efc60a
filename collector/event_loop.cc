/*
 * Waits on epoll and runs everything it finds on the thread that called Run: a descriptor's events
 * go to its watcher, an eventfd event to drain. Other threads append to a list under the mutex,
 * and the first to do so since the last drain writes the eventfd. Once the events are handled
 * comes the tick, if due, and then the after-round callback. The callback setters take no lock, so
 * they belong before Run or on the loop's thread.
 */
#include "collector/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "sys/syserr.h"

namespace collector {

sys::Result<std::unique_ptr<EventLoop>> EventLoop::New() {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return sys::ErrnoError("epoll_create1", errno);
  int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev < 0) {
    // close may overwrite errno, so the eventfd error is kept first.
    int err = errno;
    close(ep);
    return sys::ErrnoError("eventfd", err);
  }
  std::unique_ptr<EventLoop> loop(new EventLoop(ep, ev));
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = nullptr;  // the wake descriptor
  epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e);
  return loop;
}

EventLoop::~EventLoop() {
  close(wakefd_);
  close(epfd_);
}

void EventLoop::Watch(int fd, uint32_t events, Watcher* w) {
  epoll_event e{};
  e.events = events;
  e.data.ptr = w;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &e);
}

void EventLoop::Modify(int fd, uint32_t events, Watcher* w) {
  epoll_event e{};
  e.events = events;
  e.data.ptr = w;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &e);
}

void EventLoop::Unwatch(int fd) { epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::OnTick(std::chrono::milliseconds period, std::function<void(Clock::time_point)> fn) {
  tickPeriod_ = period;
  tick_ = std::move(fn);
}

void EventLoop::OnTags(std::function<void(const std::vector<uint64_t>&)> fn) { onTags_ = std::move(fn); }

void EventLoop::wake() {
  // Under mu_: one write until the loop has read it.
  if (woken_) return;
  woken_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakefd_, &one, sizeof one);
}

void EventLoop::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> hold(mu_);
  posted_.push_back(std::move(fn));
  wake();
}

void EventLoop::Notify(uint64_t tag) {
  std::lock_guard<std::mutex> hold(mu_);
  tags_.push_back(tag);
  wake();
}

void EventLoop::Stop() {
  std::lock_guard<std::mutex> hold(mu_);
  stop_ = true;
  wake();
}

void EventLoop::drain() {
  uint64_t n;
  [[maybe_unused]] ssize_t r = read(wakefd_, &n, sizeof n);
  std::vector<std::function<void()>> posted;
  std::vector<uint64_t> tags;
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Cleared after the read, together with the swap: a producer that came in between wrote
    // nothing, but its item is in the lists taken here. Cleared before the read, its wake-up could
    // be consumed and its item left waiting.
    woken_ = false;
    posted.swap(posted_);
    tags.swap(tags_);
  }
  for (auto& fn : posted) fn();
  if (!tags.empty() && onTags_) onTags_(tags);
}

void EventLoop::Run() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  Clock::time_point nextTick = Clock::now() + tickPeriod_;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (stop_) return;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
    // The cast cuts fractions, so with 0.4 ms left the wait would be 0 and the loop would spin;
    // adding 1 makes it sleep past the tick.
    int n = epoll_wait(epfd_, events, kBatch, static_cast<int>(std::max<long long>(wait, 0) + 1));
    for (int i = 0; i < n; i++) {
      auto* w = static_cast<Watcher*>(events[i].data.ptr);
      if (w == nullptr)
        drain();
      else
        w->OnEvents(events[i].events);
    }
    Clock::time_point now = Clock::now();
    if (now >= nextTick) {
      nextTick = now + tickPeriod_;
      if (tick_) tick_(now);
    }
    if (afterRound_) afterRound_();
  }
}

}  // namespace collector
