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
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "collector/failure_hook.h"
#include "engine/event_loop.h"
#include "metrics/metrics.h"
#include "store/store.h"

namespace collector {

// How the writer reaches the loop that owns a stream. Called on the
// writer's thread, never while it holds its own lock (so Wake may take the
// loop's lock even though the loop calls Add under it): it must only note
// the tag and wake the loop.
using Waker = engine::Waker;

// What changed for a stream since the loop last looked.
struct StreamProgress {
  int64_t run = 0;         // the run's id once its start is stored, else 0
  int64_t taken = 0;       // wire bytes of lines taken since the last look
  bool done = false;       // the end is stored, or the stream failed: answer now
  sys::Status failed;      // why the stream cannot be stored; set once, then done
  int64_t lines = 0;       // lines stored for the run so far
  int64_t resumedAt = -1;  // a resume's last stored seq; -1: not a resume, or not yet answered
  int refusal = 0;         // a refused resume's gRPC code
};

class WriterStream {
 public:
  // The owning loop's thread only. Queues one line; the writer fills in its
  // run and seq. Never blocks: the caller bounds what is queued through flow
  // control. Lines added after a failure are dropped.
  void Add(store::Line line);
  // Queues the lines of one read at once (one lock, one wake-up); *lines is
  // left empty, its room kept.
  void Add(std::vector<store::Line>* lines);
  // Queues the run's end, after the last Add.
  void End(store::Ending ending);
  // Adds to the run's lost lines.
  void NoteLost(int64_t lines);
  // What changed since the last call.
  StreamProgress Poll();

 private:
  friend class Writer;
  WriterStream(class Writer* writer, Waker* waker, uint64_t tag, std::string cert)
      : writer_(writer), waker_(waker), tag_(tag), cert_(std::move(cert)) {}

  // A stream costs only these fields while open (no queue of its own: its
  // lines wait in the writer's one queue), so ten thousand idle streams are
  // a few megabytes at most.
  class Writer* writer_;
  Waker* waker_;
  uint64_t tag_;
  const std::string cert_;  // for the failure hook
  // Lets Add and End hand the writer a reference of its own, which it keeps
  // while it holds anything of the stream.
  std::weak_ptr<WriterStream> self_;
  // Guarded by the writer's lock. run_, linesStored_, failed_ and done_ are
  // written by the writer thread only, which therefore reads them without
  // the lock.
  int64_t run_ = 0;
  int64_t taken_ = 0;  // wire bytes taken, not yet polled
  int64_t linesStored_ = 0;
  sys::Status failed_;
  bool ended_ = false;        // End was called: nothing more is queued
  bool done_ = false;         // the end is stored, or the stream failed
  bool wakePending_ = false;  // woken and not yet polled: no second wake
  int refusal_ = 0;
  // The writer thread's own: numbering, and what the batch being built
  // holds of the stream.
  bool batchEnd_ = false;
  int64_t nextSeq_ = 0;
  int64_t batchLines_ = 0, batchBytes_ = 0;
};

// An outcome handed to the writer, and what became of it.
class OutcomeTicket {
 public:
  struct Result {
    bool done = false;   // stored, or failed
    sys::Status failed;  // why it could not be stored
  };
  // The owning loop's thread.
  Result Poll();

 private:
  friend class Writer;
  OutcomeTicket(class Writer* writer, Waker* waker, uint64_t tag) : writer_(writer), waker_(waker), tag_(tag) {}
  class Writer* writer_;
  Waker* waker_;
  uint64_t tag_;
  // Guarded by the writer's lock.
  Result result_;
};

class Writer {
 public:
  // `store` and `metrics` must outlive the Writer, and so must `hook`,
  // which (when given) is told of every run whose stream broke or was
  // cancelled once its end is stored.
  explicit Writer(store::Store* store, metrics::Metrics* metrics, FailureHook* hook = nullptr);
  ~Writer();  // stores what is queued, ends, then stops
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A new stream: its start is queued at once. `waker->Wake(tag)` is called
  // whenever Poll has news, at most once until the loop has polled (a flood
  // of lines is one wake per batch, not one per line). It may come for a tag
  // the loop has already forgotten (the stream was dropped, or its answer
  // already sent): the loop ignores tags it does not know. The waker must
  // stay valid until the Writer is destroyed.
  //
  // The loop may drop its pointer at any time, after End (End(kCancelled)
  // for a stream it gives up); the writer keeps its own reference for as
  // long as it holds anything of the stream. Once Poll has said done, the
  // stream reports nothing more: lines it had queued that were not taken
  // are dropped, and the loop settles their window itself (what it gave
  // minus what was taken).
  std::shared_ptr<WriterStream> Open(const store::RunStart& start, Waker* waker, uint64_t tag);
  // Takes over `run` again, for a stream that resumes it.
  std::shared_ptr<WriterStream> Resume(int64_t run, const store::RunStart& start, Waker* waker, uint64_t tag);

  // Queues the outcome of `run`; `waker->Wake(tag)` once it is stored or
  // failed (see OutcomeTicket). `failed`, when given, goes to the hook once
  // the outcome is stored.
  std::shared_ptr<OutcomeTicket> SetOutcome(int64_t run, store::Outcome outcome, Waker* waker, uint64_t tag,
                                            std::optional<FailedRun> failed = std::nullopt);

  // Lines queued and not yet taken, for /metrics.
  int64_t QueuedLines() const;

 private:
  friend class WriterStream;
  friend class OutcomeTicket;
  // A line or an end, in the order the stream's loop gave them.
  // One Add of several lines holds the stream once, in its first item: the
  // items of one Add stay together in one chunk of the backlog, which is
  // freed only once all of it is written.
  struct Item {
    std::shared_ptr<WriterStream> stream;  // the first of an Add's items, and every end
    WriterStream* s = nullptr;
    store::Line line;
    bool end = false;
    store::Ending ending = store::Ending::kRunning;
    int64_t endNs = 0;
  };
  struct Start {
    std::shared_ptr<WriterStream> stream;
    store::RunStart start;
  };
  struct OutcomeItem {
    std::shared_ptr<OutcomeTicket> ticket;
    int64_t run;
    store::Outcome outcome;
    std::optional<FailedRun> failed;
  };
  using Wakes = std::vector<std::pair<Waker*, uint64_t>>;

  void loop();
  void beginRuns(std::vector<Start> starts);
  void writeLines();
  void setOutcomes(std::vector<OutcomeItem> items);
  // Under mu_: notes a wake for `s` unless one is already pending.
  static void wake(WriterStream* s, Wakes& wakes);
  static void deliver(const Wakes& wakes);
  bool backlogEmpty() const { return backlog_.empty(); }

  store::Store* store_;
  metrics::Metrics* metrics_;
  FailureHook* hook_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  // Guarded by mu_: what the loops handed over since the writer last took.
  std::vector<Start> starts_;
  std::vector<Item> incoming_;
  std::vector<OutcomeItem> outcomes_;
  int64_t queuedLines_ = 0;
  bool stopping_ = false;
  // The writer thread's own: handed-over chunks in order, the front one
  // taken up to backlogAt_, and an emptied chunk kept for reuse.
  std::deque<std::vector<Item>> backlog_;
  size_t backlogAt_ = 0;
  std::vector<Item> spare_;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace collector
