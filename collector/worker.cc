/*
 * Runs one loop's connections and calls on that loop's own thread. Adopt, BeginShutdown and
 * CancelAll may come from other threads, so they post their work, and the sets and the call table
 * need no lock. A closed connection leaves conns_ at once and is deleted after the round.
 */
#include "collector/worker.h"

#include <unistd.h>

namespace collector {

Worker::Worker(const ServeContext* context, std::unique_ptr<EventLoop> loop)
    : context_(context), loop_(std::move(loop)) {
  loop_->OnTags([this](const std::vector<uint64_t>& tags) { onTags(tags); });
  loop_->OnTick(std::chrono::milliseconds(250), [this](EventLoop::Clock::time_point now) { onTick(now); });
  // Swapped out first, so a ReapLater made while reaping waits for the next round. A connection
  // closed since it asked is skipped: dead_ has it.
  loop_->AfterRound([this] {
    std::set<Connection*> reap;
    reap.swap(reap_);
    for (Connection* c : reap)
      if (conns_.count(c)) c->reapCalls();
    for (Connection* c : dead_) delete c;
    dead_.clear();
  });
}

Worker::~Worker() {
  for (Connection* c : dead_) delete c;
  for (Connection* c : conns_) delete c;
}

void Worker::Start() {
  thread_ = std::thread([this] { loop_->Run(); });
}

void Worker::Stop() { loop_->Stop(); }

void Worker::Join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::Adopt(int fd, Peer peer) {
  open_++;
  loop_->Post([this, fd, peer = std::move(peer)]() mutable {
    auto* c = new Connection(this, fd, std::move(peer), EventLoop::Clock::now());
    conns_.insert(c);
    if (c->Start() && shuttingDown_) c->BeginShutdown();
  });
}

void Worker::BeginShutdown() {
  loop_->Post([this] {
    shuttingDown_ = true;
    // A copy: Closed erases from conns_, which would break a loop over the set itself.
    std::vector<Connection*> all(conns_.begin(), conns_.end());
    for (Connection* c : all) c->BeginShutdown();
  });
}

void Worker::CancelAll() {
  loop_->Post([this] {
    std::vector<Connection*> all(conns_.begin(), conns_.end());
    for (Connection* c : all) c->CancelAll();
  });
}

uint64_t Worker::Register(Call* call) {
  uint64_t tag = nextTag_++;
  calls_[tag] = call;
  return tag;
}

void Worker::Unregister(uint64_t tag) { calls_.erase(tag); }

void Worker::Closed(Connection* conn) {
  // A repeated call changes nothing, so no connection is deleted or counted off twice.
  if (conns_.erase(conn) == 0) return;
  dead_.push_back(conn);
  open_--;
}

void Worker::ReapLater(Connection* conn) { reap_.insert(conn); }

void Worker::onTags(const std::vector<uint64_t>& tags) {
  for (uint64_t tag : tags) {
    // A wake can outlive its call; tags are not reused, so a late one finds nothing.
    auto it = calls_.find(tag);
    if (it != calls_.end()) it->second->OnProgress();  // may free the call
  }
}

void Worker::onTick(EventLoop::Clock::time_point now) {
  std::vector<Connection*> all(conns_.begin(), conns_.end());
  for (Connection* c : all) c->Tick(now);
  context_->log->Flush();
}

}  // namespace collector
