// The one writer per store. Event loops hand it each stream's start, lines
// and end without ever waiting; one thread commits whatever has gathered
// from every stream in as few transactions as it can (a burst of run starts
// is one transaction, a flood of lines a few large ones) and tells each
// loop, through its Waker, what became of its streams: the run's id, how
// many bytes of lines it took (the loop gives that much HTTP/2 window back,
// so a stream's client is slowed, never dropped, while the store is behind),
// and when the stream's end is stored (the loop answers only then).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "collector/metrics.h"
#include "store/store.h"

namespace collector {

// How the writer reaches the loop that owns a stream. Called on the
// writer's thread: it must only note the tag and wake the loop.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void Wake(uint64_t tag) = 0;
};

// What changed for a stream since the loop last looked.
struct StreamProgress {
  int64_t run = 0;       // the run's id once its start is stored, else 0
  int64_t taken = 0;     // wire bytes of lines taken since the last look
  bool done = false;     // the end is stored, or the stream failed: answer now
  store::Status failed;  // why the stream cannot be stored; set once, then done
  int64_t lines = 0;     // lines stored for the run so far
};

class Writer;

class WriterStream {
 public:
  // The owning loop's thread only. Queues one line; the writer fills in its
  // run and seq. Never blocks: the caller bounds what is queued through flow
  // control. Lines added after a failure are dropped.
  void Add(store::Line line);
  // Queues the run's end, after the last Add.
  void End(store::Ending ending);
  // What changed since the last call.
  StreamProgress Poll();

 private:
  friend class Writer;
  WriterStream(Writer* writer, const store::RunStart& start, Waker* waker, uint64_t tag)
      : writer_(writer), start_(start), waker_(waker), tag_(tag) {}
  Writer* writer_;
  store::RunStart start_;
  Waker* waker_;
  uint64_t tag_;
  // Guarded by the writer's lock:
  StreamProgress news_;         // what Poll hands out next (taken since then)
  int64_t seq_ = 0;             // lines numbered so far
  int64_t inQueue_ = 0;         // lines queued, not yet taken
  bool ending_ = false;         // End was called
  store::Ending ending_how_ = store::Ending::kAnswered;
  bool endQueued_ = false;      // waiting in the writer's list of ends
};

class Writer {
 public:
  explicit Writer(store::Store* store, Metrics* metrics);
  ~Writer();  // stores what is queued, ends, then stops
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A new stream: its start is queued at once. `waker->Wake(tag)` is called
  // whenever Poll has news.
  std::shared_ptr<WriterStream> Open(const store::RunStart& start, Waker* waker, uint64_t tag);

  // Lines queued and not yet taken, for /metrics.
  int64_t QueuedLines() const;

 private:
  friend class WriterStream;
  struct Queued {
    WriterStream* stream;  // kept alive by open_ until its end is stored
    store::Line line;
  };
  void loop();
  void kick();  // under mu_: wakes the writer thread

  store::Store* store_;
  Metrics* metrics_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::vector<std::shared_ptr<WriterStream>> starts_;
  std::deque<Queued> lines_;
  std::vector<std::shared_ptr<WriterStream>> open_;  // started, end not yet stored
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace collector
