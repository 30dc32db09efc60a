/*
 * Runs an event loop on its own thread and keeps the connections handed to it. Work from other
 * threads is posted to the loop, so conns_, stalled_ and shuttingDown_ need no lock; open_ is what
 * both sides read. A connection enters through Adopt and leaves through Closed, which queues it
 * for freeing. Join must come before destruction, since the destructor empties conns_ on the
 * calling thread.
 */
#include "engine/worker.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace engine {

Worker::Worker(const Settings* settings, std::unique_ptr<EventLoop> loop)
    : settings_(settings), loop_(std::move(loop)) {
  loop_->OnTick(kIdleTick, [this](EventLoop::Clock::time_point now) { onTick(now); });
}

void Worker::Stalled(Connection* conn) {
  stalled_.insert(conn);
  loop_->TickEvery(kStalledTick);
}

void Worker::onTick(EventLoop::Clock::time_point now) {
  settings_->log->Flush();
  if (!stalled_.empty()) {
    // The walk erases from stalled_ as it goes, which would invalidate an iterator over the set,
    // so it uses a copy.
    std::vector<Connection*> waiting(stalled_.begin(), stalled_.end());
    for (Connection* c : waiting)
      if (!c->RetryStalled()) stalled_.erase(c);
    if (stalled_.empty()) loop_->TickEvery(kIdleTick);
  }
  // After a burst of large messages the allocator keeps what it was given;
  // it goes back to the system here, at most every 10 s.
  constexpr int64_t kTrimAfter = 32 << 20;
  if (trims_ && settings_->unfinished != nullptr && now - lastTrim_ >= std::chrono::seconds(10)) {
    lastTrim_ = now;
    const int64_t peak = settings_->unfinished->TakePeak();
    // Once more after the peak: what was held then may only now be free.
    if (std::max(peak, lastPeak_) >= kTrimAfter) malloc_trim(0);
    // With peaks of 40 << 20, 0 and 0 in successive checks, the first two trim and the third does
    // not.
    lastPeak_ = peak;
  }
}

Worker::~Worker() {
  // After the thread: what died goes first (it may name a live
  // connection's session), then the rest.
  loop_->Dying().Run();
  conns_.clear();
  loop_->Dying().Run();
}

void Worker::Start() {
  thread_ = std::thread([this] { loop_->Run(); });
}

void Worker::Stop() { loop_->Stop(); }

void Worker::Join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::Adopt(int fd, Peer peer) {
  // Counted before the post, so WaitClosed also waits for a connection the loop has not taken up
  // yet.
  open_++;
  loop_->Post([this, fd, peer = std::move(peer)]() mutable {
    auto conn = std::make_unique<Connection>(this, fd, std::move(peer), EventLoop::Clock::now());
    Connection* c = conn.get();
    c->SetSlot(conns_.size());
    conns_.push_back(std::move(conn));
    if (c->Start() && shuttingDown_) c->BeginShutdown();
  });
}

void Worker::BeginShutdown() {
  loop_->Post([this] {
    shuttingDown_ = true;
    // Closed reorders and shrinks conns_, so the walk goes over a copy of the pointers.
    std::vector<Connection*> all;
    for (auto& c : conns_) all.push_back(c.get());
    for (Connection* c : all) c->BeginShutdown();
  });
}

void Worker::CancelAll() {
  loop_->Post([this] {
    std::vector<Connection*> all;
    for (auto& c : conns_) all.push_back(c.get());
    for (Connection* c : all) c->CancelAll();
  });
}

void Worker::CloseAll() {
  loop_->Post([this] {
    std::vector<Connection*> all;
    for (auto& c : conns_) all.push_back(c.get());
    for (Connection* c : all) c->Close();
  });
}

bool Worker::WaitClosed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(closedMu_);
  return closedCv_.wait_until(hold, deadline, [this] { return open_.load() == 0; });
}

void Worker::ShedIdle(int count) {
  loop_->Post([this, count] {
    std::vector<Connection*> idle;
    for (auto& c : conns_)
      if (c->idle()) idle.push_back(c.get());
    // A negative count becomes 0 before the cast, which would otherwise turn it into a huge number
    // and shed every idle connection.
    const size_t n = std::min(idle.size(), static_cast<size_t>(std::max(count, 0)));
    std::partial_sort(idle.begin(), idle.begin() + static_cast<long>(n), idle.end(),
                      [](Connection* a, Connection* b) { return a->accepted() < b->accepted(); });
    for (size_t i = 0; i < n; i++) idle[i]->Shed();
  });
}

void Worker::Closed(Connection* conn) {
  const size_t slot = conn->slot();
  // A second report of the same connection finds its slot out of range or held by another, and
  // does nothing.
  if (slot >= conns_.size() || conns_[slot].get() != conn) return;
  loop_->Dying().Add(std::move(conns_[slot]));
  // The last takes its place.
  if (slot + 1 != conns_.size()) {
    // With five connections and slot 1 closing, the one in slot 4 moves to slot 1 and is told so.
    conns_[slot] = std::move(conns_.back());
    conns_[slot]->SetSlot(slot);
  }
  conns_.pop_back();
  stalled_.erase(conn);
  {
    // Lowered under the mutex although atomic: otherwise WaitClosed could test the old count and
    // miss the notify before it sleeps.
    std::lock_guard<std::mutex> hold(closedMu_);
    open_--;
  }
  closedCv_.notify_all();
}

}  // namespace engine
