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
  int64_t run = 0;     // the run's id once its start is stored, else 0
  int64_t taken = 0;   // wire bytes of lines taken since the last look
  bool done = false;   // the end is stored, or the stream failed: answer now
  sys::Status failed;  // why the stream cannot be stored; set once, then done
  int64_t lines = 0;   // lines stored for the run so far (by every stream of it, once resumed)
  // For a stream that resumes a run: the last line number stored of it
  // once the run is taken over (0 for none); -1 until then, or when the
  // stream did not resume.
  int64_t resumedAt = -1;
  // The gRPC code of a resume refused (done and failed then say so); 0
  // otherwise.
  int refusal = 0;
  // A resume refused because the run has ended, under its own certname:
  // how it ended. Its client may still have its outcome to tell.
  std::optional<store::Ending> ended;
};

class WriterStream {
  // Only the Writer makes one (see Writer::Open).
  struct Made {
    explicit Made() = default;
  };

 public:
  // One allocation with its count (make_shared): thousands are held at once.
  WriterStream(Made, class Writer* writer, Waker* waker, uint64_t tag, std::string cert)
      : writer_(writer), waker_(waker), tag_(tag), cert_(std::move(cert)) {}

  // The owning loop's thread only. Queues one line, numbered by the caller
  // (its seq); the writer fills in its run. Never blocks: the caller bounds
  // what is queued through flow control. Lines added after a failure are
  // dropped.
  void Add(store::Line line);
  // Queues the lines of one read at once (one lock, one wake-up, no line
  // moved): the vector itself is handed over, and *lines is left empty
  // with no room, so that a stream that goes quiet holds none.
  void Add(std::vector<store::Line>* lines);
  // Queues `lines` more lines that the client had to drop, added to the
  // run's count in order with the lines around it.
  void NoteLost(int64_t lines);
  // Queues the run's end, after the last Add. kDetached leaves the run open
  // for a resume (the failure hook hears nothing of it); done once stored,
  // as for any end. An end applies only while this stream holds the run: a
  // resume since (here or on another collector) has taken it over.
  void End(store::Ending ending);
  // What changed since the last call.
  StreamProgress Poll();

 private:
  friend class Writer;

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
  int64_t resumedAt_ = -1;
  int refusal_ = 0;
  std::optional<store::Ending> refusedEnded_;
  sys::Status failed_;
  bool ended_ = false;        // End was called: nothing more is queued
  bool done_ = false;         // the end is stored, or the stream failed
  bool wakePending_ = false;  // woken and not yet polled: no second wake
  // The writer thread's own: the stream's hold on its run, and what the
  // batch being built holds of the stream.
  bool resumed_ = false;
  bool batchEnd_ = false;
  bool batchLost_ = false;
  int64_t attach_ = 0;
  int64_t batchLines_ = 0, batchBytes_ = 0;
};

// An outcome (or a run's job) handed to the writer, and what became of it.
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
  //
  // A write the store refuses (a full disk) fails the streams of its batch
  // and ends their runs broken, at once or, while the store still refuses,
  // as soon as it takes writes again; `metrics->Writes()` says meanwhile
  // that the store refuses writes, and why.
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

  // A stream that resumes `run`, as Open otherwise. Taken in order after
  // everything queued before it (an older stream's lines of the run are
  // stored first), it takes the run over if the run is `start.cert`'s and
  // running, detached or interrupted: running again. Poll then says `run`,
  // `resumedAt` and in `lines` every line of the run stored. Otherwise Poll
  // says done, failed and the `refusal`: rpc::kNotFound, kPermissionDenied
  // or kFailedPrecondition.
  std::shared_ptr<WriterStream> Resume(int64_t run, const store::RunStart& start, Waker* waker, uint64_t tag);

  // Queues the outcome of `run`; `waker->Wake(tag)` once it is stored or
  // failed (see OutcomeTicket). `failed`, when given (an answered run whose
  // outcome says it failed), is counted and goes to the hook once the
  // outcome is stored.
  std::shared_ptr<OutcomeTicket> SetOutcome(int64_t run, store::Outcome outcome, Waker* waker, uint64_t tag,
                                            std::optional<FailedRun> failed = std::nullopt);

  // Places running `run` in its job (store::Store::SetJob); told through
  // the ticket as an outcome is. A run placed already stays where it is.
  std::shared_ptr<OutcomeTicket> SetJob(int64_t run, store::JobStart start, Waker* waker, uint64_t tag);

  // Lines queued and not yet taken, for /metrics.
  int64_t QueuedLines() const;

 private:
  friend class WriterStream;
  friend class OutcomeTicket;
  // The lines of one Add, an end, a loss or a resume, in the order the
  // stream's loop gave them. Each holds its stream while it waits.
  struct Item {
    std::shared_ptr<WriterStream> stream;
    WriterStream* s = nullptr;
    std::vector<store::Line> lines;  // empty for anything but lines
    bool end = false;
    store::Ending ending = store::Ending::kRunning;
    int64_t endNs = 0;
    int64_t lost = 0;    // > 0: lines lost, not a line
    int64_t resume = 0;  // > 0: the run the stream resumes, not a line
  };
  struct Start {
    std::shared_ptr<WriterStream> stream;
    store::RunStart start;
  };
  // An outcome, or a run's job (then `job` is set and `outcome` unused).
  struct OutcomeItem {
    std::shared_ptr<OutcomeTicket> ticket;
    int64_t run;
    store::Outcome outcome;
    std::optional<FailedRun> failed;
    std::optional<store::JobStart> job = std::nullopt;
  };
  // The end of a run whose lines the store refused, not stored yet.
  struct PendingEnd {
    store::RunEnd end;
    store::Hold hold;
    bool drop = false;  // dropped before a single line: removed, not ended
    std::string cert;   // for the hook
  };
  using Wakes = std::vector<std::pair<Waker*, uint64_t>>;

  void loop();
  void beginRuns(std::vector<Start> starts);
  void writeLines();
  // Empties the batch's lines and keeps their room for the next batch.
  void keepBatchRoom(store::Batch& batch);
  // Takes the run over for the stream of `item` (a resume).
  void resume(Item& item);
  void setOutcomes(std::vector<OutcomeItem> items);
  // Ends broken the runs of streams a failed write failed; what the store
  // still refuses waits in pendingEnds_.
  void endBroken(std::vector<PendingEnd> ends);
  // Tells the metrics whether the store took a write.
  void noteWrite(const sys::Status& status);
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
  // taken up to backlogAt_ (and that item's lines up to backlogLine_, as a
  // batch may end inside one), and an emptied chunk kept for reuse.
  std::deque<std::vector<Item>> backlog_;
  size_t backlogAt_ = 0;
  size_t backlogLine_ = 0;
  std::vector<Item> spare_;
  std::vector<store::Line> batchLines_;  // an empty batch's room, for the next
  // Runs to end broken once the store takes writes again, retried every
  // kRetryEnds while there are any.
  std::vector<PendingEnd> pendingEnds_;
  bool endsTried_ = false;  // this round has tried them already
  std::thread thread_;      // last: starts once everything above is ready
};

}  // namespace collector
