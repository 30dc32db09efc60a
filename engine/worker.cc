#include "engine/worker.h"

#include <unistd.h>

#include <vector>

namespace engine {

Worker::Worker(const Settings* settings, std::unique_ptr<EventLoop> loop)
    : settings_(settings), loop_(std::move(loop)) {
  loop_->OnTick(std::chrono::milliseconds(250), [this](EventLoop::Clock::time_point) { settings_->log->Flush(); });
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
  open_++;
  loop_->Post([this, fd, peer = std::move(peer)]() mutable {
    auto conn = std::make_unique<Connection>(this, fd, std::move(peer), EventLoop::Clock::now());
    Connection* c = conn.get();
    conns_.emplace(c, std::move(conn));
    if (c->Start() && shuttingDown_) c->BeginShutdown();
  });
}

void Worker::BeginShutdown() {
  loop_->Post([this] {
    shuttingDown_ = true;
    std::vector<Connection*> all;
    for (auto& [c, owned] : conns_) all.push_back(c);
    for (Connection* c : all) c->BeginShutdown();
  });
}

void Worker::CancelAll() {
  loop_->Post([this] {
    std::vector<Connection*> all;
    for (auto& [c, owned] : conns_) all.push_back(c);
    for (Connection* c : all) c->CancelAll();
  });
}

void Worker::Closed(Connection* conn) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  loop_->Dying().Add(std::move(it->second));
  conns_.erase(it);
  open_--;
}

}  // namespace engine
