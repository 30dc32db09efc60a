#include "collector/writer.h"

#include <chrono>
#include <unordered_map>

#include "rpc/protocol.h"

namespace collector {

namespace {

// One batch at most: a commit this size takes tens of milliseconds, short
// enough that no stream waits long for its end to be answered, large enough
// that a flood costs few commits.
constexpr size_t kMaxBatchLines = 20000;
constexpr int64_t kMaxBatchBytes = 4 << 20;

// An emptied chunk of the queue is kept for the next hand-over unless a
// spike made it this large; then its memory goes back.
constexpr size_t kKeepCapacity = 1 << 16;

// While the store refuses writes, the broken ends of the runs it failed are
// tried again this often, so that they are stored soon after it takes writes
// again, even when no stream writes anything meanwhile.
constexpr auto kRetryEnds = std::chrono::seconds(1);

// A bound on those ends: past it, the oldest go. A run that never ends here
// is not lost for ever: the next start of the collector detaches it.
constexpr size_t kMaxPendingEnds = 1000;

// Ten thousand open streams should cost a few megabytes, not more.
static_assert(sizeof(WriterStream) <= 256);

}  // namespace

Writer::Writer(store::Store* store, metrics::Metrics* metrics, FailureHook* hook)
    : store_(store), metrics_(metrics), hook_(hook), thread_([this] { loop(); }) {}

Writer::~Writer() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

std::shared_ptr<WriterStream> Writer::Open(const store::RunStart& start, Waker* waker, uint64_t tag) {
  auto s = std::make_shared<WriterStream>(WriterStream::Made(), this, waker, tag, hook_ ? start.cert : std::string());
  s->self_ = s;
  bool idle;
  {
    std::lock_guard<std::mutex> hold(mu_);
    idle = starts_.empty() && incoming_.empty();
    starts_.push_back({s, start});
  }
  // The writer rechecks under the lock before it sleeps, so only the first
  // hand-over into an empty queue needs to wake it.
  if (idle) work_.notify_one();
  return s;
}

std::shared_ptr<WriterStream> Writer::Resume(int64_t run, const store::RunStart& start, Waker* waker, uint64_t tag) {
  // The certname is kept for the check, hook or not.
  auto s = std::make_shared<WriterStream>(WriterStream::Made(), this, waker, tag, start.cert);
  s->self_ = s;
  // In the queue of lines and ends, not of starts: whatever was queued
  // before it (an older stream's last lines of the run) is stored first.
  Item item;
  item.stream = s;
  item.s = s.get();
  item.resume = run > 0 ? run : -1;
  bool idle;
  {
    std::lock_guard<std::mutex> hold(mu_);
    idle = starts_.empty() && incoming_.empty();
    incoming_.push_back(std::move(item));
  }
  if (idle) work_.notify_one();
  return s;
}

void Writer::resume(Item& item) {
  WriterStream* s = item.s;
  int64_t run = item.resume;
  Wakes wakes;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (s->ended_) {
      // Its client gave up on it before it was answered (it waited behind
      // a backlog here) and resumes the run elsewhere, or here again: taken
      // over now, the run would be this dead stream's, its end would apply,
      // and the live stream's would not.
      s->failed_ = sys::Error("the resume was given up before it was answered");
      s->done_ = true;
      wake(s, wakes);
    }
  }
  if (!wakes.empty()) {
    deliver(wakes);
    return;
  }
  auto r = run > 0 ? store_->ResumeRun(run, s->cert_) : sys::Result<store::Resumed>(store::Resumed{});
  if (run <= 0 && r.ok()) r->refusal = store::Resumed::Refusal::kNoRun;
  {
    std::lock_guard<std::mutex> hold(mu_);
    const std::string id = std::to_string(run);
    if (!r.ok()) {
      s->failed_ = r.error();
      s->done_ = true;
    } else if (r->refusal != store::Resumed::Refusal::kNone) {
      switch (r->refusal) {
        case store::Resumed::Refusal::kOtherCert:
          s->refusal_ = rpc::kPermissionDenied;
          s->failed_ = sys::Error("run " + id + " belongs to another certname");
          break;
        case store::Resumed::Refusal::kEnded:
          s->refusal_ = rpc::kFailedPrecondition;
          s->refusedEnded_ = r->ending;
          s->failed_ = sys::Error("run " + id + " has ended (" + std::string(store::EndingName(r->ending)) + ")");
          break;
        default:
          s->refusal_ = rpc::kNotFound;
          s->failed_ = sys::Error("no run " + id + " to resume");
          break;
      }
      s->done_ = true;
    } else {
      s->run_ = run;
      s->resumedAt_ = r->lastSeq;
      s->linesStored_ = r->lines;
      s->attach_ = r->attach;
      s->resumed_ = true;
    }
    wake(s, wakes);
  }
  deliver(wakes);
}

std::shared_ptr<OutcomeTicket> Writer::SetOutcome(int64_t run, store::Outcome outcome, Waker* waker, uint64_t tag,
                                                  std::optional<FailedRun> failed) {
  std::shared_ptr<OutcomeTicket> t(new OutcomeTicket(this, waker, tag));
  bool idle;
  {
    std::lock_guard<std::mutex> hold(mu_);
    idle = starts_.empty() && incoming_.empty() && outcomes_.empty();
    outcomes_.push_back({t, run, std::move(outcome), std::move(failed)});
  }
  if (idle) work_.notify_one();
  return t;
}

std::shared_ptr<OutcomeTicket> Writer::SetJob(int64_t run, store::JobStart start, Waker* waker, uint64_t tag) {
  std::shared_ptr<OutcomeTicket> t(new OutcomeTicket(this, waker, tag));
  bool idle;
  {
    std::lock_guard<std::mutex> hold(mu_);
    idle = starts_.empty() && incoming_.empty() && outcomes_.empty();
    outcomes_.push_back({t, run, {}, std::nullopt, std::move(start)});
  }
  if (idle) work_.notify_one();
  return t;
}

OutcomeTicket::Result OutcomeTicket::Poll() {
  std::lock_guard<std::mutex> hold(writer_->mu_);
  return result_;
}

void Writer::setOutcomes(std::vector<OutcomeItem> items) {
  // Outcomes are few (one per run, after its end) and each its own small
  // transaction.
  std::vector<sys::Status> results;
  // A run's job is as small, and goes in the order it came: a run's start
  // before its outcome.
  for (const OutcomeItem& o : items)
    results.push_back(o.job ? store_->SetJob(o.run, *o.job) : store_->SetOutcome(o.run, o.outcome));
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (size_t i = 0; i < items.size(); i++) {
      items[i].ticket->result_.done = true;
      items[i].ticket->result_.failed = results[i];
    }
  }
  // The hook hears of a failed command once its outcome is kept, whether or
  // not its client is still there to be answered.
  for (size_t i = 0; i < items.size(); i++) {
    if (!items[i].failed || !results[i].ok()) continue;
    metrics_->AnsweredRunFailed();
    if (hook_) hook_->Submit(std::move(*items[i].failed));
  }
  for (const OutcomeItem& o : items) o.ticket->waker_->Wake(o.ticket->tag_);
}

int64_t Writer::QueuedLines() const {
  std::lock_guard<std::mutex> hold(mu_);
  return queuedLines_;
}

void WriterStream::Add(store::Line line) {
  std::vector<store::Line> one;
  one.push_back(std::move(line));
  Add(&one);
}

void WriterStream::Add(std::vector<store::Line>* lines) {
  if (lines->empty()) return;
  Writer* w = writer_;
  const auto n = static_cast<int64_t>(lines->size());
  // The item is made outside the lock, which the writer and every loop
  // share; under it, it is only moved over.
  Writer::Item item;
  item.stream = self_.lock();
  item.s = this;
  item.lines.swap(*lines);
  bool idle;
  {
    std::lock_guard<std::mutex> hold(w->mu_);
    if (done_ || ended_) return;
    idle = w->starts_.empty() && w->incoming_.empty();
    w->incoming_.push_back(std::move(item));
    w->queuedLines_ += n;
  }
  if (idle) w->work_.notify_one();
}

void WriterStream::NoteLost(int64_t lines) {
  if (lines <= 0) return;
  Writer* w = writer_;
  bool idle;
  {
    std::lock_guard<std::mutex> hold(w->mu_);
    if (done_ || ended_) return;
    idle = w->starts_.empty() && w->incoming_.empty();
    Writer::Item item;
    item.stream = self_.lock();
    item.s = this;
    item.lost = lines;
    w->incoming_.push_back(std::move(item));
  }
  if (idle) w->work_.notify_one();
}

void WriterStream::End(store::Ending ending) {
  Writer* w = writer_;
  bool idle;
  {
    std::lock_guard<std::mutex> hold(w->mu_);
    if (done_ || ended_) return;
    ended_ = true;
    idle = w->starts_.empty() && w->incoming_.empty();
    Writer::Item item;
    item.stream = self_.lock();
    item.s = this;
    item.end = true;
    item.ending = ending;
    item.endNs = store::NowNs();
    w->incoming_.push_back(std::move(item));
  }
  if (idle) w->work_.notify_one();
}

StreamProgress WriterStream::Poll() {
  std::lock_guard<std::mutex> hold(writer_->mu_);
  StreamProgress p;
  p.run = run_;
  p.taken = taken_;
  taken_ = 0;
  p.done = done_;
  p.failed = failed_;
  p.lines = linesStored_;
  p.resumedAt = resumedAt_;
  p.refusal = refusal_;
  p.ended = refusedEnded_;
  wakePending_ = false;
  return p;
}

void Writer::wake(WriterStream* s, Wakes& wakes) {
  if (s->wakePending_) return;
  s->wakePending_ = true;
  wakes.emplace_back(s->waker_, s->tag_);
}

void Writer::deliver(const Wakes& wakes) {
  for (const auto& [waker, tag] : wakes) waker->Wake(tag);
}

void Writer::loop() {
  for (;;) {
    std::vector<Start> starts;
    std::vector<OutcomeItem> outcomes;
    {
      std::unique_lock<std::mutex> hold(mu_);
      auto ready = [&] {
        return stopping_ || !starts_.empty() || !incoming_.empty() || !outcomes_.empty() || !backlogEmpty();
      };
      // While the store refuses writes, the writer looks again every
      // kRetryEnds even when nothing is handed over: /healthz says 503 until
      // a write is taken, and a balancer that drains on it sends nothing
      // that would write.
      const bool refusing = metrics_->Writes().Refusing().has_value();
      if (pendingEnds_.empty() && !refusing) {
        work_.wait(hold, ready);
      } else if (!work_.wait_for(hold, kRetryEnds, ready)) {
        hold.unlock();
        if (!pendingEnds_.empty()) {
          endBroken({});
        } else {
          noteWrite(store_->ProbeWrite());
        }
        continue;
      }
      // Stopping, and everything handed over is stored (the ends the store
      // still refuses get one last try).
      if (starts_.empty() && incoming_.empty() && outcomes_.empty() && backlogEmpty()) {
        hold.unlock();
        if (!pendingEnds_.empty()) endBroken({});
        return;
      }
      outcomes.swap(outcomes_);
      // Starts and lines are taken together: every line taken here belongs
      // to a stream whose start is taken now or was earlier, so once the
      // starts below are stored, each line's run is known (or its stream
      // failed). A line that arrives meanwhile waits for the next round.
      starts.swap(starts_);
      if (!incoming_.empty()) {
        backlog_.push_back(std::move(incoming_));
        incoming_ = std::move(spare_);
        incoming_.clear();
        spare_ = {};
      }
    }
    endsTried_ = false;
    if (!starts.empty()) beginRuns(std::move(starts));
    if (!backlogEmpty()) writeLines();
    if (!outcomes.empty()) setOutcomes(std::move(outcomes));
    // The store may take writes again: the ends it refused go now.
    if (!pendingEnds_.empty() && !endsTried_) endBroken({});
  }
}

void Writer::noteWrite(const sys::Status& status) {
  if (status.ok()) {
    metrics_->Writes().Taken();
  } else {
    metrics_->Writes().Refused(status.error().message(), store::NowNs());
  }
}

void Writer::endBroken(std::vector<PendingEnd> ends) {
  endsTried_ = true;
  // The oldest first, in one transaction with the new ones.
  ends.insert(ends.begin(), std::make_move_iterator(pendingEnds_.begin()), std::make_move_iterator(pendingEnds_.end()));
  pendingEnds_.clear();
  if (ends.empty()) return;
  store::Batch batch;
  for (const PendingEnd& e : ends) {
    batch.holds.push_back(e.hold);
    if (e.drop) {
      batch.drops.push_back(e.end.run);
    } else {
      batch.ends.push_back(e.end);
    }
  }
  sys::Status written = store_->Write(batch);
  noteWrite(written);
  if (!written.ok()) {
    if (ends.size() > kMaxPendingEnds) ends.erase(ends.begin(), ends.end() - kMaxPendingEnds);
    pendingEnds_ = std::move(ends);
    return;
  }
  for (const PendingEnd& e : ends) {
    if (e.drop) continue;
    // An end held back may no longer apply: the run's client resumed it
    // meanwhile (here or on another collector), and it goes on. Only a run
    // this end really ended is counted, and alerted on.
    if (auto now = store_->GetRun(e.end.run); now.ok() && now->has_value())
      if ((*now)->ending != store::Ending::kBroken || (*now)->endNs != e.end.endNs) continue;
    metrics_->RunEnded(store::Ending::kBroken);
    if (hook_) {
      FailedRun f{e.end.run, e.cert, store::Ending::kBroken, {}};
      f.reason = e.end.reason;
      hook_->Submit(std::move(f));
    }
  }
}

void Writer::beginRuns(std::vector<Start> starts) {
  std::vector<store::RunStart> runStarts;
  runStarts.reserve(starts.size());
  for (Start& s : starts) runStarts.push_back(std::move(s.start));
  std::vector<sys::Result<int64_t>> ids;
  ids.reserve(starts.size());
  auto all = store_->BeginRuns(runStarts);
  if (all.ok() && all->size() == starts.size()) {
    for (int64_t id : *all) ids.emplace_back(id);
  } else if (starts.size() == 1) {
    ids.emplace_back(all.ok() ? sys::Error("the store returned no run id") : all.error());
  } else {
    // One start the store refuses must not fail the whole burst with it:
    // each is tried on its own, and only those that fail again fail.
    for (const store::RunStart& r : runStarts) ids.push_back(store_->BeginRun(r));
  }
  // One start taken is enough to say the store takes writes.
  sys::Status began = ids.front().ok() ? sys::Status() : sys::Status(ids.front().error());
  for (const auto& id : ids)
    if (id.ok()) began = {};
  noteWrite(began);
  Wakes wakes;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (size_t i = 0; i < starts.size(); i++) {
      WriterStream* s = starts[i].stream.get();
      if (ids[i].ok()) {
        s->run_ = *ids[i];
      } else {
        s->failed_ = ids[i].error();
        s->done_ = true;
      }
      wake(s, wakes);
    }
  }
  deliver(wakes);
  // `starts` goes here, outside the lock: a stream its loop has dropped
  // (and that has nothing queued) ends with it.
}

void Writer::keepBatchRoom(store::Batch& batch) {
  batch.lines.clear();
  if (batch.lines.capacity() <= kMaxBatchLines) batchLines_.swap(batch.lines);
}

void Writer::writeLines() {
  store::Batch batch;
  // The room of the last batch's lines, kept: a flood fills batch after
  // batch of the same size.
  batch.lines.swap(batchLines_);
  std::vector<std::shared_ptr<WriterStream>> touched;  // in the batch, each once
  std::vector<store::Ending> endings;
  std::vector<FailedRun> failures;  // for the hook, once stored
  int64_t bytes = 0, dropped = 0;
  // FIFO over every stream: the lines of a stream stay in the order its loop
  // added them, and its end comes after them all. So an end that is reached
  // here has every line of its stream in this batch or an earlier one.
  while (!backlog_.empty() && batch.lines.size() < kMaxBatchLines && bytes < kMaxBatchBytes) {
    std::vector<Item>& chunk = backlog_.front();
    if (backlogAt_ == chunk.size()) {
      chunk.clear();
      if (spare_.capacity() == 0 && chunk.capacity() <= kKeepCapacity) spare_ = std::move(chunk);
      backlog_.pop_front();
      backlogAt_ = 0;
      continue;
    }
    Item& item = chunk[backlogAt_];
    WriterStream* s = item.s;
    if (item.resume != 0) {
      // The batch so far is written first: the resume must see its lines.
      if (!touched.empty()) break;
      backlogAt_++;
      resume(item);
      continue;
    }
    if (!s->failed_.ok()) {
      // Its failure is reported; what it still had queued goes nowhere.
      dropped += static_cast<int64_t>(item.lines.size() - backlogLine_);
      backlogAt_++;
      backlogLine_ = 0;
      continue;
    }
    if (s->batchLines_ == 0 && !s->batchEnd_ && !s->batchLost_) touched.push_back(item.stream);
    if (!item.lines.empty()) {
      // As many of the Add's lines as the batch has room for; the rest
      // open the next batch.
      while (backlogLine_ < item.lines.size() && batch.lines.size() < kMaxBatchLines && bytes < kMaxBatchBytes) {
        store::Line& line = item.lines[backlogLine_++];
        line.run = s->run_;
        bytes += line.wireBytes;
        s->batchLines_++;
        s->batchBytes_ += line.wireBytes;
        batch.lines.push_back(std::move(line));
      }
      if (backlogLine_ < item.lines.size()) break;
      backlogAt_++;
      backlogLine_ = 0;
      continue;
    }
    backlogAt_++;
    if (item.lost > 0) {
      s->batchLost_ = true;
      batch.lost.push_back({s->run_, item.lost});
      continue;
    }
    // An end.
    s->batchEnd_ = true;
    if (item.ending == store::Ending::kCancelled && !s->resumed_ && s->linesStored_ == 0 && s->batchLines_ == 0) {
      // Dropped before a single line: no run to keep, nothing failed.
      batch.drops.push_back(s->run_);
      continue;
    }
    batch.ends.push_back({s->run_, item.ending, item.endNs});
    endings.push_back(item.ending);
    // A detached run has not failed yet: the hook hears of it once the
    // grace is over and it is interrupted.
    if (hook_ && store::Failed(item.ending, std::nullopt)) failures.push_back({s->run_, s->cert_, item.ending, {}});
  }
  // Taken is told before the commit: the loops give the window back now, so
  // the next lines travel while this batch is being written.
  Wakes wakes;
  {
    std::lock_guard<std::mutex> hold(mu_);
    queuedLines_ -= static_cast<int64_t>(batch.lines.size()) + dropped;
    metrics_->SetWriterQueue(queuedLines_);
    for (const auto& s : touched) {
      if (s->batchBytes_ == 0) continue;
      s->taken_ += s->batchBytes_;
      wake(s.get(), wakes);
    }
  }
  deliver(wakes);
  wakes.clear();
  if (touched.empty()) {
    keepBatchRoom(batch);
    return;
  }

  for (const auto& s : touched) batch.holds.push_back({s->run_, s->attach_, s->resumed_});
  auto began = std::chrono::steady_clock::now();
  auto written = store_->WriteCounted(batch);
  sys::Status failed = written.ok() ? sys::Status() : sys::Status(written.error());
  // What was really stored of each run: a line stored before (sent again
  // after a resume) counts nowhere.
  std::unordered_map<int64_t, int64_t> storedOf;
  if (written.ok())
    for (const store::RunDelta& d : *written) storedOf[d.run] += d.lines;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  noteWrite(failed);
  if (failed.ok()) {
    metrics_->Commit(seconds);
    metrics_->Stored(static_cast<int64_t>(batch.lines.size()), bytes);
    for (store::Ending e : endings) metrics_->RunEnded(e);
    for (FailedRun& f : failures) hook_->Submit(std::move(f));
  }
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (const auto& s : touched) {
      if (!failed.ok()) {
        // The store keeps the run's counters at what earlier batches stored.
        s->failed_ = failed;
        s->done_ = true;
      } else {
        auto it = storedOf.find(s->run_);
        if (it != storedOf.end()) s->linesStored_ += it->second;
        if (s->batchEnd_) s->done_ = true;
      }
      wake(s.get(), wakes);
    }
  }
  // The runs of the failed streams would stay running for ever: they end
  // broken, their lines lost. Those dropped before a single line are
  // dropped still.
  std::vector<PendingEnd> broken;
  if (!failed.ok()) {
    const int64_t now = store::NowNs();
    for (const auto& s : touched) {
      bool drop = false;
      for (int64_t d : batch.drops) drop = drop || d == s->run_;
      broken.push_back({{s->run_, store::Ending::kBroken, now, failed.error().message()},
                        {s->run_, s->attach_, s->resumed_},
                        drop,
                        s->cert_});
    }
  }
  for (const auto& s : touched) {
    s->batchLines_ = s->batchBytes_ = 0;
    s->batchEnd_ = s->batchLost_ = false;
  }
  deliver(wakes);
  keepBatchRoom(batch);
  if (!broken.empty()) endBroken(std::move(broken));
  // `touched` goes here, outside the lock: a stream whose end is stored and
  // whose loop has let go of it ends with it.
}

}  // namespace collector
