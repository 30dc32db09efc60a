// Writing streams into the store. Every stream hands its lines to one writer
// thread, which commits whatever has gathered in one transaction: a flooding
// client gets big batches, a quiet one sees each line committed at once. A
// stream's end is answered only after its lines are committed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "store/store.h"

namespace collector {

class Ingest {
 public:
  // `heldLimit`: the bytes of lines one stream may have waiting for their
  // commit; a stream past it waits (and so stops reading its peer).
  Ingest(store::Store* store, int64_t heldLimit);
  ~Ingest();  // commits what is queued, then stops the writer
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  class Stream;
  sys::Result<std::unique_ptr<Stream>> Begin(const store::RunStart& start);

  class Stream {
   public:
    int64_t run() const { return run_; }
    int64_t lines() const { return lines_; }
    // Queues one line (its seq and run are filled in here). Fails when an
    // earlier batch of this stream could not be committed.
    store::Status Add(store::Line line, int64_t wireBytes);
    // Queues the run's end and waits until everything of the stream is
    // committed.
    store::Status End(store::Ending ending);

   private:
    friend class Ingest;
    Stream(Ingest* ingest, int64_t run) : ingest_(ingest), run_(run) {}
    Ingest* ingest_;
    int64_t run_;
    int64_t lines_ = 0, bytes_ = 0;
    // Guarded by the ingest's lock:
    int64_t held_ = 0;     // bytes queued, not yet committed
    int64_t inQueue_ = 0;  // lines still waiting for the writer to take them
    int64_t refs_ = 0;     // queued or in-flight lines and updates
    store::Status failed_;
  };

 private:
  struct Queued {
    Stream* stream;
    store::Line line;
    int64_t bytes;
  };
  void setUpdate(Stream* s, const store::RunEnd& u);
  void writerLoop();

  store::Store* store_;
  int64_t heldLimit_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Queued> lines_;
  std::map<Stream*, store::RunEnd> updates_;  // by stream: its end, once queued
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace collector
