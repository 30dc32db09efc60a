#include "engine/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "sys/syserr.h"

namespace engine {

sys::Result<std::unique_ptr<EventLoop>> EventLoop::New() {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return sys::ErrnoError("epoll_create1", errno);
  int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev < 0) {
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
  dying_.Run();
  close(wakefd_);
  close(epfd_);
}

void EventLoop::Watch(int fd, uint32_t events, Watcher* w) {
  rule_.Check("EventLoop::Watch");
  epoll_event e{};
  e.events = events;
  e.data.ptr = w;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &e);
}

void EventLoop::Modify(int fd, uint32_t events, Watcher* w) {
  rule_.Check("EventLoop::Modify");
  epoll_event e{};
  e.events = events;
  e.data.ptr = w;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &e);
}

void EventLoop::Unwatch(int fd) {
  rule_.Check("EventLoop::Unwatch");
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::OnTick(std::chrono::milliseconds period, std::function<void(Clock::time_point)> fn) {
  tickPeriod_ = period;
  tick_ = std::move(fn);
  nextTick_ = Clock::now() + period;
}

EventLoop::TimerId EventLoop::At(Clock::time_point when, Timer* timer) {
  rule_.Check("EventLoop::At");
  TimerId id = nextTimer_++;
  timers_[id] = timer;
  deadlines_.push({when, id});
  return id;
}

void EventLoop::Cancel(TimerId id) {
  rule_.Check("EventLoop::Cancel");
  // The heap entry stays until its time, then finds nothing.
  timers_.erase(id);
}

uint64_t EventLoop::Register(Notifiable* n) {
  rule_.Check("EventLoop::Register");
  uint64_t tag = nextTag_++;
  tagged_[tag] = n;
  return tag;
}

void EventLoop::Unregister(uint64_t tag) {
  rule_.Check("EventLoop::Unregister");
  tagged_.erase(tag);
}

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

void EventLoop::Wake(uint64_t tag) {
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
    woken_ = false;
    posted.swap(posted_);
    tags.swap(tags_);
  }
  for (auto& fn : posted) fn();
  for (uint64_t tag : tags) {
    // Looked up each time: an earlier one may have unregistered it.
    auto it = tagged_.find(tag);
    if (it != tagged_.end()) it->second->OnNotify();
  }
}

void EventLoop::runTimers(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.top().when <= now) {
    TimerId id = deadlines_.top().id;
    deadlines_.pop();
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // cancelled
    Timer* t = it->second;
    timers_.erase(it);
    t->OnTimer(now);
  }
  if (tick_ && now >= nextTick_) {
    nextTick_ = now + tickPeriod_;
    tick_(now);
  }
}

int EventLoop::waitMillis(Clock::time_point now) const {
  Clock::time_point next = now + std::chrono::seconds(1);
  if (tick_) next = std::min(next, nextTick_);
  if (!deadlines_.empty()) next = std::min(next, deadlines_.top().when);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

void EventLoop::Run() {
  rule_.Bind();
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (stop_) break;
    }
    int n = epoll_wait(epfd_, events, kBatch, waitMillis(Clock::now()));
    for (int i = 0; i < n; i++) {
      auto* w = static_cast<Watcher*>(events[i].data.ptr);
      if (w == nullptr)
        drain();
      else
        w->OnEvents(events[i].events);
    }
    runTimers(Clock::now());
    dying_.Run();
  }
  dying_.Run();
}

}  // namespace engine
