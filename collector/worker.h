// One event loop on its own thread with the connections it was given: the
// collector runs one per core. It is the writer's Waker for its streams.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collector/connection.h"
#include "collector/event_loop.h"
#include "collector/serve_context.h"
#include "collector/writer.h"

namespace collector {

class Worker : public Waker {
 public:
  Worker(const ServeContext* context, std::unique_ptr<EventLoop> loop);
  ~Worker() override;

  void Start();  // the thread
  void Stop();   // the loop ends; Join waits for it
  void Join();

  // Any thread.
  void Adopt(int fd, Peer peer);
  void BeginShutdown();
  void CancelAll();
  int connections() const { return open_.load(); }
  // The writer's thread: notes the tag and wakes the loop.
  void Wake(uint64_t tag) override { loop_->Notify(tag); }

  // The loop's thread.
  EventLoop* loop() const { return loop_.get(); }
  const ServeContext& context() const { return *context_; }
  uint64_t Register(Call* call);
  void Unregister(uint64_t tag);
  void Closed(Connection* conn);     // freed after this round
  void ReapLater(Connection* conn);  // its finished calls are freed after this round
  // Room for one connection's decrypted bytes while the loop thread hands
  // them to nghttp2: one buffer for the loop, kept at its size, instead of
  // one per connection (idle ones would hold it) or one per read.
  std::string& DecryptBuffer() { return decrypted_; }

 private:
  void onTags(const std::vector<uint64_t>& tags);
  void onTick(EventLoop::Clock::time_point now);

  const ServeContext* context_;
  std::unique_ptr<EventLoop> loop_;
  std::thread thread_;
  std::atomic<int> open_{0};
  std::set<Connection*> conns_;
  std::vector<Connection*> dead_;
  std::set<Connection*> reap_;
  std::unordered_map<uint64_t, Call*> calls_;
  uint64_t nextTag_ = 1;
  std::string decrypted_;
  bool shuttingDown_ = false;
};

}  // namespace collector
