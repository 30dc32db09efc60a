// One event loop on its own thread with the connections it was given: the
// collector runs one per core. It owns them; a connection that closes goes
// to the loop's free queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/connection.h"
#include "engine/event_loop.h"
#include "engine/settings.h"

namespace engine {

class Worker {
 public:
  Worker(const Settings* settings, std::unique_ptr<EventLoop> loop);
  ~Worker();

  void Start();  // the thread
  void Stop();   // the loop ends; Join waits for it
  void Join();

  // Any thread.
  void Adopt(int fd, Peer peer);
  void BeginShutdown();
  void CancelAll();
  // Closes every connection still open (the last step of a shutdown).
  void CloseAll();
  // Waits until the loop has no connection left, or `deadline`; true when
  // none is left.
  bool WaitClosed(std::chrono::steady_clock::time_point deadline);
  // Closes up to `count` connections with no open stream, oldest first.
  void ShedIdle(int count);
  int connections() const { return open_.load(); }

  // The loop's thread.
  EventLoop* loop() const { return loop_.get(); }
  const Settings& settings() const { return *settings_; }
  void Closed(Connection* conn);  // freed after this round
  // Its streams wait for room in the budget: tried again every tick, which
  // comes often while any wait.
  void Stalled(Connection* conn);
  // This loop gives memory back to the system after a burst.
  void TrimMemory() { trims_ = true; }
  // Room for one connection's decrypted bytes, and for the frames it is
  // about to send, while the loop thread handles it: one of each for the
  // loop, kept at its size, instead of one per connection (idle ones would
  // hold it) or one per read.
  std::string& DecryptBuffer() { return decrypted_; }
  std::string& FrameBuffer() { return frames_; }

 private:
  void onTick(EventLoop::Clock::time_point now);

  // The loop's tick: the log's count of unshown lines (once a minute) and
  // the memory given back (at most every 10 s) need no more than this, and
  // each wake-up of an idle loop costs: with thousands of connections held
  // their keepalive is all that should wake it. Streams waiting for the
  // budget are tried again sooner.
  static constexpr std::chrono::milliseconds kIdleTick{5000};
  static constexpr std::chrono::milliseconds kStalledTick{250};

  const Settings* settings_;
  std::unique_ptr<EventLoop> loop_;
  std::thread thread_;
  std::atomic<int> open_{0};
  // Tells WaitClosed that a connection closed.
  std::mutex closedMu_;
  std::condition_variable closedCv_;
  // In no order: each knows its place (Connection::slot), the last one
  // fills a closed one's. A flat array rather than a hash of nodes, for
  // the thousands held.
  std::vector<std::unique_ptr<Connection>> conns_;
  std::unordered_set<Connection*> stalled_;
  bool trims_ = false;
  EventLoop::Clock::time_point lastTrim_{};
  int64_t lastPeak_ = 0;
  std::string decrypted_, frames_;
  bool shuttingDown_ = false;
};

}  // namespace engine
