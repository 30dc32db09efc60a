#include "collector/writer.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace collector {

namespace {

// Lines per transaction at most, so that one commit never holds every
// waiting stream for long.
constexpr size_t kMaxBatch = 20000;

}  // namespace

void WriterStream::Add(store::Line line) {
  std::lock_guard<std::mutex> hold(writer_->mu_);
  if (news_.failed || ending_) return;
  line.seq = ++seq_;
  inQueue_++;
  writer_->lines_.push_back({this, std::move(line)});
  writer_->kick();
}

void WriterStream::End(store::Ending ending) {
  std::lock_guard<std::mutex> hold(writer_->mu_);
  if (ending_) return;
  ending_ = true;
  ending_how_ = ending;
  writer_->kick();
}

StreamProgress WriterStream::Poll() {
  std::lock_guard<std::mutex> hold(writer_->mu_);
  StreamProgress p = news_;
  news_.taken = 0;
  return p;
}

Writer::Writer(store::Store* store, Metrics* metrics) : store_(store), metrics_(metrics) {
  thread_ = std::thread([this] { loop(); });
}

Writer::~Writer() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void Writer::kick() { work_.notify_one(); }

std::shared_ptr<WriterStream> Writer::Open(const store::RunStart& start, Waker* waker, uint64_t tag) {
  std::shared_ptr<WriterStream> s(new WriterStream(this, start, waker, tag));
  std::lock_guard<std::mutex> hold(mu_);
  starts_.push_back(s);
  kick();
  return s;
}

int64_t Writer::QueuedLines() const {
  std::lock_guard<std::mutex> hold(mu_);
  return static_cast<int64_t>(lines_.size());
}

void Writer::loop() {
  std::unique_lock<std::mutex> hold(mu_);
  auto endable = [](const WriterStream& s) { return s.ending_ && s.inQueue_ == 0 && !s.news_.done; };
  auto hasWork = [&] {
    if (!starts_.empty() || !lines_.empty()) return true;
    return std::any_of(open_.begin(), open_.end(), [&](auto& s) { return endable(*s); });
  };
  for (;;) {
    work_.wait(hold, [&] { return stopping_ || hasWork(); });
    if (!hasWork()) return;  // stopping, and everything is written
    // Starts first, so that every queued line has its run.
    std::vector<std::shared_ptr<WriterStream>> starts;
    starts.swap(starts_);
    if (!starts.empty()) {
      std::vector<store::RunStart> runStarts;
      for (auto& s : starts) runStarts.push_back(s->start_);
      hold.unlock();
      auto ids = store_->BeginRuns(runStarts);
      hold.lock();
      for (size_t i = 0; i < starts.size(); i++) {
        if (ids.ok())
          starts[i]->news_.run = (*ids)[i];
        else
          starts[i]->news_.failed = ids.error();
        open_.push_back(starts[i]);
      }
    }
    store::Batch batch;
    std::vector<Queued> taken;
    size_t n = std::min(lines_.size(), kMaxBatch);
    taken.reserve(n);
    for (size_t i = 0; i < n; i++) {
      Queued q = std::move(lines_.front());
      lines_.pop_front();
      q.stream->inQueue_--;
      if (q.stream->news_.failed) {
        q.stream->news_.taken += q.line.wireBytes;
        continue;
      }
      q.line.run = q.stream->news_.run;
      taken.push_back(std::move(q));
    }
    // Taken lines are the writer's from here: their window goes back now,
    // so a client sends its next lines while these are committed.
    std::vector<std::pair<Waker*, uint64_t>> early;
    for (size_t i = 0; i < taken.size(); i++) {
      WriterStream* s = taken[i].stream;
      s->news_.taken += taken[i].line.wireBytes;
      if (early.empty() || early.back().second != s->tag_ || early.back().first != s->waker_)
        early.push_back({s->waker_, s->tag_});
    }
    std::vector<WriterStream*> ending;
    for (auto& s : open_) {
      if (!endable(*s)) continue;
      ending.push_back(s.get());
      if (!s->news_.failed) batch.ends.push_back({s->news_.run, s->ending_how_, store::NowNs()});
    }
    hold.unlock();
    for (auto& [w, tag] : early) w->Wake(tag);
    int64_t bytes = 0;
    batch.lines.reserve(taken.size());
    for (auto& q : taken) {
      bytes += q.line.wireBytes;
      batch.lines.push_back(std::move(q.line));
    }
    store::Status failed;
    if (!batch.lines.empty() || !batch.ends.empty()) {
      auto begun = std::chrono::steady_clock::now();
      failed = store_->Write(batch);
      metrics_->Commit(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
      if (!failed) {
        metrics_->Stored(static_cast<int64_t>(batch.lines.size()), bytes);
        for (auto& e : batch.ends) metrics_->RunEnded(e.ending);
      }
    }
    hold.lock();
    std::vector<WriterStream*> wake;
    for (size_t i = 0; i < taken.size(); i++) {
      WriterStream* s = taken[i].stream;
      if (failed && !s->news_.failed) s->news_.failed = failed;
      if (!failed) s->news_.lines++;
      if (wake.empty() || wake.back() != s) wake.push_back(s);
    }
    for (WriterStream* s : ending) {
      if (failed && !s->news_.failed) s->news_.failed = failed;
      s->news_.done = true;
      wake.push_back(s);
    }
    // A stream that failed is done at once: its client is answered now.
    for (auto& s : open_)
      if (s->news_.failed && !s->news_.done) {
        s->news_.done = true;
        wake.push_back(s.get());
      }
    std::sort(wake.begin(), wake.end());
    wake.erase(std::unique(wake.begin(), wake.end()), wake.end());
    std::vector<std::pair<Waker*, uint64_t>> calls;
    for (WriterStream* s : wake) calls.push_back({s->waker_, s->tag_});
    // Streams whose end is stored need nothing more from here.
    std::erase_if(open_, [](auto& s) { return s->news_.done && s->inQueue_ == 0; });
    metrics_->SetWriterQueue(static_cast<int64_t>(lines_.size()));
    hold.unlock();
    for (auto& [w, tag] : calls) w->Wake(tag);
    hold.lock();
  }
}

}  // namespace collector
