/*
 * Waits on epoll in rounds: each round hands descriptors their events, then fires due timers and
 * the tick, then frees what died. Other threads touch only the queues under mu_ and write to the
 * eventfd; its event makes drain() run their closures and look up their tags on the loop's thread.
 * Everything else, the timer heap and the tag table included, has no lock and belongs to that
 * thread. A timer's slot_ and its entry in heap_ must change together, which is why the sift
 * functions move entries through place().
 */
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
    // Saved first, as close() may overwrite errno.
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
  // Freed while the loop's descriptors and members still exist, since a destructor may call back
  // into the loop.
  dying_.Run();
  close(wakefd_);
  close(epfd_);
}

// `w` must not be null: a null pointer in an event stands for the wake descriptor.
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

// Events already fetched in this round can still reach the watcher, so it must outlive the round
// (see Dying).
void EventLoop::Unwatch(int fd) {
  rule_.Check("EventLoop::Unwatch");
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

namespace {

// The first point of the `period` grid of the clock at or after `t`.
EventLoop::Clock::time_point OnGrid(EventLoop::Clock::time_point t, std::chrono::milliseconds period) {
  const auto p = std::chrono::duration_cast<EventLoop::Clock::duration>(period);
  if (p.count() <= 0) return t;
  const auto since = t.time_since_epoch();
  // With a period of 1000 ms, a time of 12300 leaves 300 and moves on by 700 to 13000; 13000
  // itself stays.
  const auto rest = since % p;
  return rest.count() == 0 ? t : t + (p - rest);
}

}  // namespace

void EventLoop::OnTick(std::chrono::milliseconds period, std::function<void(Clock::time_point)> fn) {
  tickPeriod_ = period;
  tick_ = std::move(fn);
  nextTick_ = OnGrid(Clock::now() + period, period);
}

void EventLoop::TickEvery(std::chrono::milliseconds period) {
  rule_.Check("EventLoop::TickEvery");
  if (period == tickPeriod_) return;
  tickPeriod_ = period;
  // The minimum keeps a tick that is already nearer. At 12.3 s with the next tick at 20 s, a new
  // period of 1 s brings it forward to 14 s; a longer period leaves 20 s alone.
  nextTick_ = std::min(nextTick_, OnGrid(Clock::now() + period, period));
}

void EventLoop::At(Clock::time_point when, Timer* timer) {
  rule_.Check("EventLoop::At");
  if (timer->armed()) {
    const size_t slot = timer->slot_;
    const bool later = when > heap_[slot].due;
    heap_[slot].due = when;
    if (later)
      siftDown(slot);
    else
      siftUp(slot);
    return;
  }
  heap_.push_back({when, timer});
  timer->slot_ = static_cast<uint32_t>(heap_.size() - 1);
  siftUp(timer->slot_);
}

void EventLoop::Cancel(Timer* timer) {
  rule_.Check("EventLoop::Cancel");
  if (timer->armed()) remove(timer);
}

void EventLoop::place(const Armed& a, size_t slot) {
  heap_[slot] = a;
  a.timer->slot_ = static_cast<uint32_t>(slot);
}

void EventLoop::siftUp(size_t slot) {
  const Armed a = heap_[slot];
  while (slot > 0) {
    size_t parent = (slot - 1) / 2;
    if (!(a.due < heap_[parent].due)) break;
    place(heap_[parent], slot);
    slot = parent;
  }
  place(a, slot);
}

void EventLoop::siftDown(size_t slot) {
  const Armed a = heap_[slot];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * slot + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1].due < heap_[child].due) child++;
    if (!(heap_[child].due < a.due)) break;
    place(heap_[child], slot);
    slot = child;
  }
  place(a, slot);
}

// The last entry fills the gap, and coming from another branch it may belong higher or lower. In
// the heap 1, 10, 2, 11, 12, 3, removing 11 puts 3 beneath 10, so it has to rise.
void EventLoop::remove(Timer* t) {
  const size_t slot = t->slot_;
  const Armed last = heap_.back();
  heap_.pop_back();
  t->slot_ = Timer::kUnarmed;
  // The timer was the last entry itself, so its slot is now past the end.
  if (last.timer == t) return;
  heap_[slot] = last;
  last.timer->slot_ = static_cast<uint32_t>(slot);
  if (slot > 0 && last.due < heap_[(slot - 1) / 2].due)
    siftUp(slot);
  else
    siftDown(slot);
}

uint64_t EventLoop::Register(Notifiable* n) {
  rule_.Check("EventLoop::Register");
  uint32_t slot;
  if (!freeTags_.empty()) {
    slot = freeTags_.back();
    freeTags_.pop_back();
  } else {
    slot = static_cast<uint32_t>(tagged_.size());
    tagged_.emplace_back();
  }
  tagged_[slot].n = n;
  // Slot 0 in generation 0 gives tag 1, and in generation 1 gives 4294967297. The added 1 means 0
  // is never a valid tag.
  return (uint64_t{tagged_[slot].generation} << 32) | (slot + 1);
}

EventLoop::Notifiable* EventLoop::tagged(uint64_t tag) const {
  const uint64_t slot = (tag & 0xffffffffu) - 1;
  if (slot >= tagged_.size() || tagged_[slot].generation != tag >> 32) return nullptr;
  return tagged_[slot].n;
}

void EventLoop::Unregister(uint64_t tag) {
  rule_.Check("EventLoop::Unregister");
  // A stale tag stops here, so a slot cannot enter freeTags_ twice.
  if (tagged(tag) == nullptr) return;
  const uint32_t slot = static_cast<uint32_t>((tag & 0xffffffffu) - 1);
  tagged_[slot].n = nullptr;
  tagged_[slot].generation++;
  freeTags_.push_back(slot);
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
  // Read before woken_ is cleared: the other way round, this read could swallow a newer write
  // while woken_ stayed true, and later posts would wake nobody.
  [[maybe_unused]] ssize_t r = read(wakefd_, &n, sizeof n);
  std::vector<std::function<void()>> posted;
  std::vector<uint64_t> tags;
  {
    std::lock_guard<std::mutex> hold(mu_);
    woken_ = false;
    posted.swap(posted_);
    tags.swap(tags_);
  }
  // Run without mu_, because a closure may call Post, Wake or Stop. What it posts waits for the
  // next round.
  for (auto& fn : posted) fn();
  for (uint64_t tag : tags) {
    // Looked up each time: an earlier one may have unregistered it.
    if (Notifiable* n = tagged(tag)) n->OnNotify();
  }
}

void EventLoop::runTimers(Clock::time_point now) {
  // Deadlines share a grid, so thousands can fall due at once (the idle
  // connections opened in one burst): a round fires a few hundred, and the
  // rest wait for the next, after the sockets' events (the wait is then
  // none), so that a burst of closes never holds up a client's answer.
  constexpr int kTimersPerRound = 256;
  int fired = 0;
  while (!heap_.empty() && heap_.front().due <= now && fired++ < kTimersPerRound) {
    Timer* t = heap_.front().timer;
    // Disarmed before the call, so that OnTimer can arm the same timer again.
    remove(t);
    t->OnTimer(now);
  }
  if (tick_ && now >= nextTick_) {
    // Counted from now, so ticks missed during a long round are skipped rather than made up.
    nextTick_ = OnGrid(now + Clock::duration(1), tickPeriod_);  // the next point of the grid
    tick_(now);
  }
}

int EventLoop::waitMillis(Clock::time_point now) const {
  // The tick bounds the wait; without one, a second does.
  Clock::time_point next = tick_ ? nextTick_ : now + std::chrono::seconds(1);
  if (!heap_.empty()) next = std::min(next, heap_.front().due);
  // Rounded up, as 0.4 ms cut to 0 would spin until the deadline. An overdue one gives 0, never a
  // negative wait, which epoll_wait takes as endless.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60 * 1000));
}

void EventLoop::Run() {
  rule_.Bind();
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      // Looked at between rounds only: a Stop during a round lets its events and timers finish.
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
    // Only now is no pointer from this batch of events still to be used.
    dying_.Run();
  }
  dying_.Run();
}

}  // namespace engine
