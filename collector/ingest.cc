#include "collector/ingest.h"

#include <algorithm>
#include <vector>

namespace collector {

namespace {

// Lines per transaction at most, so that one commit never holds the writer
// (and every waiting stream) for long.
constexpr size_t kMaxBatch = 20000;

}  // namespace

Ingest::Ingest(store::Store* store, int64_t heldLimit)
    : store_(store), heldLimit_(heldLimit), writer_([this] { writerLoop(); }) {}

Ingest::~Ingest() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  writer_.join();
}

sys::Result<std::unique_ptr<Ingest::Stream>> Ingest::Begin(const store::RunStart& start) {
  auto run = store_->BeginRun(start);
  if (!run.ok()) return run.error();
  return std::unique_ptr<Stream>(new Stream(this, *run));
}

store::Status Ingest::Stream::Add(store::Line line, int64_t wireBytes) {
  Ingest* in = ingest_;
  line.run = run_;
  line.seq = ++lines_;
  line.wireBytes = wireBytes;
  bytes_ += wireBytes;
  int64_t size = static_cast<int64_t>(line.text.size() + line.pipe.size()) + 64;
  std::unique_lock<std::mutex> hold(in->mu_);
  in->done_.wait(hold, [&] { return held_ < in->heldLimit_ || failed_; });
  if (failed_) return failed_;
  held_ += size;
  inQueue_++;
  refs_++;
  bool wake = in->lines_.empty() && in->updates_.empty();
  in->lines_.push_back({this, std::move(line), size});
  hold.unlock();
  if (wake) in->work_.notify_one();
  return std::nullopt;
}

store::Status Ingest::Stream::End(store::Ending ending) {
  Ingest* in = ingest_;
  std::unique_lock<std::mutex> hold(in->mu_);
  in->setUpdate(this, {run_, ending, store::NowNs()});
  in->work_.notify_one();
  // Nothing of this stream may stay queued once it is gone.
  in->done_.wait(hold, [&] { return refs_ == 0; });
  return failed_;
}

void Ingest::setUpdate(Stream* s, const store::RunEnd& u) {
  auto [it, added] = updates_.insert_or_assign(s, u);
  if (added) s->refs_++;
}

void Ingest::writerLoop() {
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    work_.wait(hold, [&] { return stopping_ || !lines_.empty() || !updates_.empty(); });
    if (lines_.empty() && updates_.empty()) return;  // stopping, all written
    store::Batch batch;
    std::vector<Queued> taken;
    size_t n = std::min(lines_.size(), kMaxBatch);
    taken.reserve(n);
    batch.lines.reserve(n);
    for (size_t i = 0; i < n; i++) {
      taken.push_back(std::move(lines_.front()));
      lines_.pop_front();
      taken.back().stream->inQueue_--;
    }
    // An end goes only once every line of its stream is in this batch or
    // earlier.
    std::map<Stream*, store::RunEnd> updates;
    for (auto it = updates_.begin(); it != updates_.end();) {
      if (it->first->inQueue_ == 0) {
        updates.insert(*it);
        it = updates_.erase(it);
      } else {
        ++it;
      }
    }
    hold.unlock();
    for (auto& q : taken) batch.lines.push_back(std::move(q.line));
    for (auto& [s, u] : updates) batch.ends.push_back(u);
    store::Status failed = store_->Write(batch);
    hold.lock();
    for (const Queued& q : taken) {
      q.stream->held_ -= q.bytes;
      q.stream->refs_--;
      if (failed) q.stream->failed_ = failed;
    }
    for (auto& [s, u] : updates) {
      s->refs_--;
      if (failed) s->failed_ = failed;
    }
    done_.notify_all();
  }
}

}  // namespace collector
