#include "collector/writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc/protocol.h"
#include "store/stub_store.h"

namespace {

namespace fs = std::filesystem;
using collector::StreamProgress;
using collector::WriterStream;
using store::Ending;

// Long enough never to fire on a slow, instrumented build; a test that gets
// here has hung.
constexpr auto kPatience = std::chrono::seconds(60);

// Keeps what is written. Starts and writes can each be held at a gate (the
// writer thread then waits inside the call, as it would on a slow disk), a
// number of the next writes made to fail, and a certname refused.
class FakeStore : public store::StubStore {
 public:
  sys::Result<int64_t> BeginRun(const store::RunStart& start) override {
    std::lock_guard<std::mutex> hold(mu_);
    singleBegins_++;
    if (start.cert == "refused") return sys::Error("certname refused");
    return ++runs_;
  }
  sys::Result<std::vector<int64_t>> BeginRuns(const std::vector<store::RunStart>& starts) override {
    std::unique_lock<std::mutex> hold(mu_);
    beginsEntered_++;
    changed_.notify_all();
    changed_.wait(hold, [&] { return startsOpen_; });
    bursts_.push_back(starts.size());
    for (const auto& s : starts)
      if (s.cert == "refused") return sys::Error("certname refused");
    std::vector<int64_t> ids;
    for (size_t i = 0; i < starts.size(); i++) ids.push_back(++runs_);
    return ids;
  }
  sys::Status Write(const store::Batch& b) override {
    std::unique_lock<std::mutex> hold(mu_);
    writesEntered_++;
    changed_.notify_all();
    changed_.wait(hold, [&] { return writesOpen_; });
    if (failWrites_ > 0) {
      failWrites_--;
      return sys::Error("disk full");
    }
    for (const auto& l : b.lines) {
      lines_.push_back(l);
      stored_[l.run]++;
    }
    // What the run had stored when its end came: an end must come with (or
    // after) the run's last line.
    for (const auto& e : b.ends) ends_[e.run] = {e.ending, stored_[e.run]};
    changed_.notify_all();
    return {};
  }

  sys::Result<store::Resumed> ResumeRun(int64_t, std::string_view) override {
    std::lock_guard<std::mutex> hold(mu_);
    resumes_++;
    return store::Resumed{};
  }

  void SetStartsOpen(bool open) {
    Set([&] { startsOpen_ = open; });
  }
  void SetWritesOpen(bool open) {
    Set([&] { writesOpen_ = open; });
  }
  template <typename F>
  void Set(F f) {
    std::lock_guard<std::mutex> hold(mu_);
    f();
    changed_.notify_all();
  }
  // Waits (with the lock held while `pred` is checked) until pred holds.
  template <typename F>
  void WaitUntil(F pred) {
    std::unique_lock<std::mutex> hold(mu_);
    ASSERT_TRUE(changed_.wait_for(hold, kPatience, pred)) << "the writer never got there";
  }

  struct End {
    Ending ending;
    int64_t stored;  // lines of the run stored when its end was
  };
  std::mutex mu_;
  std::condition_variable changed_;
  bool startsOpen_ = true, writesOpen_ = true;
  int failWrites_ = 0;
  int64_t runs_ = 0;
  int beginsEntered_ = 0, writesEntered_ = 0, singleBegins_ = 0, resumes_ = 0;
  std::vector<size_t> bursts_;
  std::vector<store::Line> lines_;
  std::map<int64_t, int64_t> stored_;
  std::map<int64_t, End> ends_;
};

// One event loop's side: notes which tags were woken and how often, and
// drives its streams the way a loop does (poll on every wake).
class Loop : public collector::Waker {
 public:
  void Wake(uint64_t tag) override {
    std::lock_guard<std::mutex> hold(mu_);
    wakes_[tag]++;
    woken_.insert(tag);
    cv_.notify_all();
  }
  int Wakes(uint64_t tag) {
    std::lock_guard<std::mutex> hold(mu_);
    return wakes_[tag];
  }
  // Waits for a wake of `tag` and takes it.
  bool TakeWake(uint64_t tag) {
    std::unique_lock<std::mutex> hold(mu_);
    if (!cv_.wait_for(hold, kPatience, [&] { return woken_.count(tag) > 0; })) return false;
    woken_.erase(tag);
    return true;
  }
  // Polls on each wake until `until` holds; what was taken is summed.
  template <typename F>
  StreamProgress PollUntil(WriterStream& s, uint64_t tag, F until) {
    StreamProgress sum;
    for (;;) {
      StreamProgress p = s.Poll();
      int64_t taken = sum.taken + p.taken;
      sum = p;
      sum.taken = taken;
      if (until(sum)) return sum;
      if (!TakeWake(tag)) {
        ADD_FAILURE() << "no wake for tag " << tag;
        return sum;
      }
    }
  }
  StreamProgress PollUntilDone(WriterStream& s, uint64_t tag) {
    return PollUntil(s, tag, [](const StreamProgress& p) { return p.done; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, int> wakes_;
  std::set<uint64_t> woken_;
};

store::RunStart Start(std::string cert = "web1") {
  store::RunStart s;
  s.cert = std::move(cert);
  s.peer = "ipv4:127.0.0.1:40000";
  s.startNs = store::NowNs();
  return s;
}

// A line as a loop queues it: numbered by the caller.
store::Line Text(std::string t, int64_t wireBytes, int64_t seq = 0) {
  store::Line l;
  l.seq = seq;
  l.pipe = "stdout";
  l.text = std::move(t);
  l.receivedNs = store::NowNs();
  l.wireBytes = wireBytes;
  return l;
}

TEST(Writer, ManyStreamsFromSeveralLoopsAreStoredOnceInOrderWithTheirEnds) {
  FakeStore fake;
  metrics::Metrics metrics;
  constexpr int kLoops = 4, kStreams = 25, kLines = 400;
  int64_t wantBytes = 0;
  // Every waker outlives the writer, which may still wake a loop whose
  // streams are all done.
  Loop loopOf[kLoops];
  {
    collector::Writer writer(&fake, &metrics);
    std::vector<std::thread> loops;
    std::mutex resultMu;
    std::map<int64_t, std::pair<Ending, int64_t>> results;  // run: ending, taken
    for (int t = 0; t < kLoops; t++) {
      loops.emplace_back([&, t] {
        Loop& loop = loopOf[t];
        std::vector<std::shared_ptr<WriterStream>> streams;
        for (int i = 0; i < kStreams; i++) streams.push_back(writer.Open(Start(), &loop, i));
        // Interleaved, as a loop serves its streams.
        for (int n = 0; n < kLines; n++)
          for (int i = 0; i < kStreams; i++) streams[i]->Add(Text(std::to_string(n), 10 + n % 7, n + 1));
        for (int i = 0; i < kStreams; i++) streams[i]->End(i % 2 ? Ending::kAnswered : Ending::kCancelled);
        for (int i = 0; i < kStreams; i++) {
          StreamProgress p = loop.PollUntilDone(*streams[i], i);
          EXPECT_TRUE(p.failed.ok());
          EXPECT_EQ(p.lines, kLines);
          std::lock_guard<std::mutex> hold(resultMu);
          results[p.run] = {i % 2 ? Ending::kAnswered : Ending::kCancelled, p.taken};
        }
      });
    }
    for (auto& l : loops) l.join();
    EXPECT_EQ(writer.QueuedLines(), 0);

    for (int n = 0; n < kLines; n++) wantBytes += 10 + n % 7;
    std::lock_guard<std::mutex> hold(fake.mu_);
    ASSERT_EQ(results.size(), size_t{kLoops * kStreams});
    ASSERT_EQ(fake.ends_.size(), results.size());
    for (const auto& [run, r] : results) {
      EXPECT_EQ(r.second, wantBytes) << "taken for run " << run;
      EXPECT_EQ(fake.ends_[run].ending, r.first);
      EXPECT_EQ(fake.ends_[run].stored, kLines) << "an end came before its lines";
    }
    std::map<int64_t, int64_t> lastSeq;
    for (const auto& l : fake.lines_) {
      ASSERT_EQ(l.seq, lastSeq[l.run] + 1);
      ASSERT_EQ(l.text, std::to_string(l.seq - 1));
      lastSeq[l.run] = l.seq;
    }
    // Gathered into a few transactions, not one per line.
    EXPECT_LT(fake.writesEntered_, kLoops * kStreams * kLines / 10);
  }
  std::string text = metrics.Render();
  int64_t lines = int64_t{kLoops} * kStreams * kLines;
  EXPECT_NE(text.find("morvix_lines_stored_total " + std::to_string(lines) + "\n"), std::string::npos);
  EXPECT_NE(text.find("morvix_bytes_stored_total " + std::to_string(wantBytes * kLoops * kStreams) + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("morvix_runs_ended_total{ending=\"answered\"} 48\n"), std::string::npos) << text;
  EXPECT_NE(text.find("morvix_writer_queue_lines 0\n"), std::string::npos);
}

// Holds the writer thread inside BeginRuns for a first stream, so that what
// the test queues meanwhile is handed over in the next round all at once.
std::shared_ptr<WriterStream> HoldStarts(FakeStore& fake, collector::Writer& writer, Loop& loop) {
  int before;
  fake.Set([&] {
    fake.startsOpen_ = false;
    before = fake.beginsEntered_;
  });
  auto blocker = writer.Open(Start(), &loop, 999);
  fake.WaitUntil([&] { return fake.beginsEntered_ == before + 1; });
  return blocker;
}

// A writer whose thread is held inside BeginRuns (HoldStarts) from the
// start: what a test queues is handed over at once when it lets go.
class HeldWriter : public testing::Test {
 protected:
  FakeStore fake;
  metrics::Metrics metrics;
  Loop loop;
  collector::Writer writer{&fake, &metrics};
  std::shared_ptr<WriterStream> blocker = HoldStarts(fake, writer, loop);
};

TEST_F(HeldWriter, TakenIsToldBeforeTheCommitAndEqualsTheWireBytes) {
  auto s = writer.Open(Start(), &loop, 1);
  for (int64_t bytes : {10, 20, 30}) s->Add(Text("x", bytes));
  fake.SetWritesOpen(false);
  fake.SetStartsOpen(true);
  fake.WaitUntil([&] { return fake.writesEntered_ == 1; });
  // The commit has not returned, yet the bytes are the loop's to give back.
  StreamProgress p = loop.PollUntil(*s, 1, [](const StreamProgress& p) { return p.taken > 0; });
  EXPECT_EQ(p.taken, 60);
  EXPECT_NE(p.run, 0);
  EXPECT_EQ(p.lines, 0);
  EXPECT_FALSE(p.done);
  EXPECT_EQ(writer.QueuedLines(), 0);
  s->End(Ending::kAnswered);
  fake.SetWritesOpen(true);
  p = loop.PollUntilDone(*s, 1);
  EXPECT_TRUE(p.failed.ok());
  EXPECT_EQ(p.lines, 3);
  EXPECT_EQ(p.taken, 0);
}

TEST_F(HeldWriter, OneHandOverLargerThanABatchIsStoredWholeInOrderOverSeveralBatches) {
  auto s = writer.Open(Start(), &loop, 1);
  // A lost line between two reads, one of them more than two batches long.
  std::vector<store::Line> read;
  for (int64_t seq = 1; seq <= 45000; seq++) read.push_back(Text("l" + std::to_string(seq), 7, seq));
  s->Add(&read);
  EXPECT_TRUE(read.empty());
  s->NoteLost(1);
  read.push_back(Text("last", 7, 45002));
  s->Add(&read);
  s->End(Ending::kAnswered);
  fake.SetStartsOpen(true);
  StreamProgress p = loop.PollUntilDone(*s, 1);
  EXPECT_TRUE(p.failed.ok());
  EXPECT_EQ(p.lines, 45001);
  std::lock_guard<std::mutex> hold(fake.mu_);
  ASSERT_EQ(fake.lines_.size(), 45001u);
  for (size_t i = 0; i < 45000; i++) ASSERT_EQ(fake.lines_[i].seq, static_cast<int64_t>(i + 1));
  EXPECT_EQ(fake.lines_.back().text, "last");
  EXPECT_EQ(fake.writesEntered_, 3);
  EXPECT_EQ(fake.ends_[p.run].stored, 45001);
  EXPECT_EQ(writer.QueuedLines(), 0);
}

TEST_F(HeldWriter, AResumeGivenUpBeforeItWasTakenLeavesTheRunToTheLiveStream) {
  // Its client stopped waiting for the answer (it came behind a backlog)
  // and resumed the run elsewhere: taken over now, the run would be this
  // dead stream's, and the live stream's end would no longer apply.
  auto given = writer.Resume(7, Start(), &loop, 2);
  given->End(Ending::kDetached);
  fake.SetStartsOpen(true);
  StreamProgress p = loop.PollUntilDone(*given, 2);
  EXPECT_FALSE(p.failed.ok());
  EXPECT_EQ(p.run, 0);
  std::lock_guard<std::mutex> hold(fake.mu_);
  EXPECT_EQ(fake.resumes_, 0);
  EXPECT_TRUE(fake.ends_.empty());
}

TEST_F(HeldWriter, ABurstOfStartsIsOneBeginRuns) {
  std::vector<std::shared_ptr<WriterStream>> streams;
  for (int i = 0; i < 500; i++) streams.push_back(writer.Open(Start(), &loop, i));
  fake.SetStartsOpen(true);
  std::set<int64_t> runs;
  for (int i = 0; i < 500; i++) {
    StreamProgress p = loop.PollUntil(*streams[i], i, [](const StreamProgress& p) { return p.run != 0; });
    runs.insert(p.run);
  }
  EXPECT_EQ(runs.size(), 500u);
  std::lock_guard<std::mutex> hold(fake.mu_);
  EXPECT_EQ(fake.bursts_, (std::vector<size_t>{1, 500}));
  EXPECT_EQ(fake.singleBegins_, 0);
}

TEST(Writer, AFailedWriteFailsExactlyTheStreamsInThatBatch) {
  FakeStore fake;
  metrics::Metrics metrics;
  Loop loop;
  collector::Writer writer(&fake, &metrics);
  // a: lines in the failing batch; b: only its end; c: lines after it.
  auto a = writer.Open(Start(), &loop, 1), b = writer.Open(Start(), &loop, 2), c = writer.Open(Start(), &loop, 3);
  for (auto [s, tag] : {std::pair{a, 1}, {b, 2}, {c, 3}})
    loop.PollUntil(*s, tag, [](const StreamProgress& p) { return p.run != 0; });
  c->Add(Text("c stored", 5));
  loop.PollUntil(*c, 3, [](const StreamProgress& p) { return p.lines == 1; });

  // a's line and b's end are handed over while the writer is busy with
  // another start, so that they reach it together, in one batch.
  auto d = HoldStarts(fake, writer, loop);
  a->Add(Text("a lost", 7));
  b->End(Ending::kAnswered);
  fake.SetWritesOpen(false);
  fake.SetStartsOpen(true);
  fake.WaitUntil([&] { return fake.writesEntered_ == 2; });
  c->Add(Text("c stored too", 5));
  c->End(Ending::kAnswered);
  fake.Set([&] {
    fake.failWrites_ = 1;
    fake.writesOpen_ = true;
  });

  std::vector<int64_t> failedRuns;
  for (auto [s, tag] : {std::pair{a, 1}, {b, 2}}) {
    StreamProgress p = loop.PollUntilDone(*s, tag);
    ASSERT_FALSE(p.failed.ok()) << tag;
    EXPECT_EQ(p.failed.error().message(), "disk full");
    EXPECT_EQ(p.lines, 0);
    failedRuns.push_back(p.run);
  }
  // What comes after a failure goes nowhere and tells nothing.
  a->Add(Text("after", 3));
  a->End(Ending::kAnswered);
  StreamProgress c1 = loop.PollUntilDone(*c, 3);
  EXPECT_TRUE(c1.failed.ok());
  EXPECT_EQ(c1.lines, 2);
  StreamProgress a1 = a->Poll();
  EXPECT_TRUE(a1.done);
  EXPECT_EQ(a1.taken, 0);

  std::lock_guard<std::mutex> hold(fake.mu_);
  ASSERT_EQ(fake.lines_.size(), 2u);
  for (const auto& l : fake.lines_) EXPECT_EQ(l.run, c1.run);
  // The failed streams' runs end broken (b's answer was lost with the
  // batch), with nothing of what failed; the others' are theirs.
  EXPECT_EQ(fake.ends_.size(), 3u);
  EXPECT_EQ(fake.ends_.count(c1.run), 1u);
  for (int64_t run : failedRuns) {
    ASSERT_EQ(fake.ends_.count(run), 1u) << run;
    EXPECT_EQ(fake.ends_[run].ending, Ending::kBroken) << run;
    EXPECT_EQ(fake.ends_[run].stored, 0) << run;
  }
}

TEST(Writer, AFailedStartFailsThatStreamOnly) {
  // Alone, or in a burst with others (which then are started one by one).
  for (bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "alone" : "in a burst");
    FakeStore fake;
    metrics::Metrics metrics;
    Loop loop;
    std::vector<std::string> certs =
        alone ? std::vector<std::string>{"refused"} : std::vector<std::string>{"good1", "refused", "good2"};
    {
      collector::Writer writer(&fake, &metrics);
      auto blocker = HoldStarts(fake, writer, loop);
      std::vector<std::shared_ptr<WriterStream>> streams;
      for (size_t i = 0; i < certs.size(); i++) {
        streams.push_back(writer.Open(Start(certs[i]), &loop, i));
        streams[i]->Add(Text(certs[i], 10));
        streams[i]->End(Ending::kAnswered);
      }
      fake.SetStartsOpen(true);
      for (size_t i = 0; i < certs.size(); i++) {
        StreamProgress p = loop.PollUntilDone(*streams[i], i);
        if (certs[i] == "refused") {
          ASSERT_FALSE(p.failed.ok());
          EXPECT_EQ(p.failed.error().message(), "certname refused");
          EXPECT_EQ(p.run, 0);
          EXPECT_EQ(p.taken, 0);
          // Nothing more goes anywhere.
          streams[i]->Add(Text("late", 4));
          EXPECT_EQ(streams[i]->Poll().taken, 0);
        } else {
          EXPECT_TRUE(p.failed.ok());
          EXPECT_EQ(p.lines, 1);
        }
      }
    }  // the writer stores all it has before it goes
    EXPECT_EQ(fake.lines_.size(), certs.size() - 1);
    for (const auto& l : fake.lines_) EXPECT_TRUE(l.text != "refused" && l.text != "late") << l.text;
  }
}

TEST(Writer, AWakeComesOnceUntilTheLoopPolls) {
  FakeStore fake;
  metrics::Metrics metrics;
  Loop loop;
  collector::Writer writer(&fake, &metrics);
  auto s = writer.Open(Start(), &loop, 7);
  ASSERT_TRUE(loop.TakeWake(7));
  int64_t run = s->Poll().run;
  ASSERT_NE(run, 0);
  // A flood over ten commits, and the loop does not look until the end is
  // stored: one wake (for the first bytes taken) tells it all.
  for (int k = 1; k <= 10; k++) {
    for (int i = 0; i < 100; i++) s->Add(Text("x", 3));
    fake.WaitUntil([&] { return fake.stored_[run] == 100 * k; });
  }
  s->End(Ending::kAnswered);
  fake.WaitUntil([&] { return fake.ends_.count(run) > 0; });
  EXPECT_GE(fake.writesEntered_, 10);
  EXPECT_EQ(loop.Wakes(7), 2);
  StreamProgress p = loop.PollUntilDone(*s, 7);
  EXPECT_EQ(p.lines, 1000);
  EXPECT_EQ(p.taken, 3000);
}

TEST(Writer, DestroyedItStoresWhatIsQueued) {
  FakeStore fake;
  metrics::Metrics metrics;
  constexpr int kStreams = 50, kLines = 100;
  Loop loop;
  {
    collector::Writer writer(&fake, &metrics);
    auto blocker = HoldStarts(fake, writer, loop);
    blocker->End(Ending::kAnswered);
    for (int i = 0; i < kStreams; i++) {
      auto s = writer.Open(Start(), &loop, i);
      for (int n = 0; n < kLines; n++) s->Add(Text(std::to_string(n), 4));
      // The loop lets go at once, as when its connection is gone.
      s->End(Ending::kCancelled);
    }
    fake.SetStartsOpen(true);
  }
  ASSERT_EQ(fake.ends_.size(), size_t{kStreams + 1});
  for (const auto& [run, end] : fake.ends_)
    if (run != 1) {
      EXPECT_EQ(end.ending, Ending::kCancelled);
      EXPECT_EQ(end.stored, kLines);
    }
  EXPECT_EQ(fake.lines_.size(), size_t{kStreams * kLines});
}

TEST(Writer, StoresIntoAnSqliteFile) {
  char tmpl[] = "/tmp/morvix-writer-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  {
    auto opened = store::Open((dir / "runs.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<store::Store> db = std::move(*opened);
    metrics::Metrics metrics;
    std::vector<int64_t> runs(3);
    Loop loopOf[3];
    {
      collector::Writer writer(db.get(), &metrics);
      std::vector<std::thread> loops;
      for (int t = 0; t < 3; t++) {
        loops.emplace_back([&, t] {
          Loop& loop = loopOf[t];
          auto s = writer.Open(Start("web" + std::to_string(t)), &loop, 1);
          for (int n = 0; n < 300; n++) s->Add(Text("line " + std::to_string(n), 12, n + 1));
          s->End(Ending::kAnswered);
          StreamProgress p = loop.PollUntilDone(*s, 1);
          EXPECT_TRUE(p.failed.ok()) << p.failed.error().message();
          EXPECT_EQ(p.lines, 300);
          EXPECT_EQ(p.taken, 300 * 12);
          runs[t] = p.run;
        });
      }
      for (auto& l : loops) l.join();
    }
    for (int t = 0; t < 3; t++) {
      auto run = db->GetRun(runs[t]);
      ASSERT_TRUE(run.ok()) << run.error().message();
      ASSERT_TRUE(run->has_value());
      EXPECT_EQ((*run)->cert, "web" + std::to_string(t));
      EXPECT_EQ((*run)->ending, Ending::kAnswered);
      EXPECT_EQ((*run)->lines, 300);
      EXPECT_EQ((*run)->bytes, 300 * 12);
      auto lines = db->Lines(runs[t], 0, 1000);
      ASSERT_TRUE(lines.ok()) << lines.error().message();
      ASSERT_EQ(lines->size(), 300u);
      for (size_t n = 0; n < lines->size(); n++) {
        EXPECT_EQ((*lines)[n].seq, static_cast<int64_t>(n + 1));
        EXPECT_EQ((*lines)[n].text, "line " + std::to_string(n));
      }
    }
  }
  fs::remove_all(dir);
}

// A writer on a new SQLite file.
class WriterOnSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morvix-writer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto opened = store::Open((dir_ / "runs.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(*opened);
    writer_ = std::make_unique<collector::Writer>(db_.get(), &metrics_);
  }
  void TearDown() override {
    writer_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }
  store::Run Get(int64_t run) {
    auto r = db_->GetRun(run);
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : store::Run{};
  }

  fs::path dir_;
  std::unique_ptr<store::Store> db_;
  metrics::Metrics metrics_;
  Loop loop_;  // outlives the writer
  std::unique_ptr<collector::Writer> writer_;
};

TEST_F(WriterOnSqlite, AResumeTakesTheRunOverAfterWhatTheOlderStreamQueued) {
  auto a = writer_->Open(Start(), &loop_, 1);
  for (int n = 1; n <= 3; n++) a->Add(Text("line " + std::to_string(n), 10, n));
  a->End(Ending::kDetached);
  StreamProgress p = loop_.PollUntil(*a, 1, [](const StreamProgress& p) { return p.run != 0; });
  const int64_t run = p.run;
  EXPECT_EQ(p.resumedAt, -1);
  // Not waited for: the resume comes after the older stream's lines and end.
  auto b = writer_->Resume(run, Start(), &loop_, 2);
  p = loop_.PollUntilDone(*a, 1);
  EXPECT_TRUE(p.failed.ok());
  p = loop_.PollUntil(*b, 2, [](const StreamProgress& p) { return p.resumedAt >= 0 || p.done; });
  ASSERT_FALSE(p.done) << p.failed.error().message();
  EXPECT_EQ(p.run, run);
  EXPECT_EQ(p.resumedAt, 3);
  EXPECT_EQ(p.lines, 3);
  EXPECT_EQ(Get(run).ending, Ending::kRunning);
  // Line 3 again (stored once), 4, then two lost before 7.
  b->Add(Text("line 3", 10, 3));
  b->Add(Text("line 4", 10, 4));
  b->NoteLost(2);
  b->Add(Text("line 7", 10, 7));
  b->End(Ending::kAnswered);
  p = loop_.PollUntilDone(*b, 2);
  EXPECT_TRUE(p.failed.ok()) << p.failed.error().message();
  EXPECT_EQ(p.lines, 5);  // the whole run's
  store::Run got = Get(run);
  EXPECT_EQ(got.ending, Ending::kAnswered);
  EXPECT_EQ(got.lines, 5);
  EXPECT_EQ(got.lostLines, 2);
  // The detach was no end: only the answer counts.
  std::string text = metrics_.Render();
  EXPECT_NE(text.find("morvix_runs_ended_total{ending=\"answered\"} 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("detached"), std::string::npos) << text;
}

TEST_F(WriterOnSqlite, AResumeThatCannotBeTakenIsRefusedWithItsCode) {
  auto a = writer_->Open(Start(), &loop_, 1);
  a->Add(Text("x", 1, 1));
  a->End(Ending::kAnswered);
  const int64_t answered = loop_.PollUntilDone(*a, 1).run;
  auto d = writer_->Open(Start(), &loop_, 2);
  d->Add(Text("x", 1, 1));
  d->End(Ending::kDetached);
  const int64_t detached = loop_.PollUntilDone(*d, 2).run;
  struct {
    int64_t run;
    std::string cert;
    int code;
    std::string message;
  } cases[] = {
      {answered + 100, "web1", rpc::kNotFound, "no run " + std::to_string(answered + 100) + " to resume"},
      {detached, "web2", rpc::kPermissionDenied, "run " + std::to_string(detached) + " belongs to another certname"},
      {answered, "web1", rpc::kFailedPrecondition, "run " + std::to_string(answered) + " has ended (answered)"},
  };
  uint64_t tag = 10;
  for (const auto& c : cases) {
    auto s = writer_->Resume(c.run, Start(c.cert), &loop_, ++tag);
    StreamProgress p = loop_.PollUntilDone(*s, tag);
    EXPECT_EQ(p.refusal, c.code) << c.message;
    ASSERT_FALSE(p.failed.ok()) << c.message;
    EXPECT_EQ(p.failed.error().message(), c.message);
    EXPECT_EQ(p.resumedAt, -1) << c.message;
  }
  // Refused, the detached run is left as it was.
  EXPECT_EQ(Get(detached).ending, Ending::kDetached);
}

TEST(Writer, TheHookHearsOfABrokenRunButNotOfADetachedOne) {
  char tmpl[] = "/tmp/morvix-writer-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  {
    auto opened = store::Open((dir / "runs.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<store::Store> db = std::move(*opened);
    metrics::Metrics metrics;
    collector::FailureHook::Settings hs;
    hs.argv = {"/bin/sh", "-c", "touch " + dir.string() + "/$MORVIX_RUN-$MORVIX_ENDING"};
    // One at a time, in order: once the broken run's hook has run, the
    // detached one's would have.
    hs.concurrency = 1;
    collector::FailureHook hook(hs, [](std::string_view) {});
    Loop loop;
    collector::Writer writer(db.get(), &metrics, &hook);
    auto detached = writer.Open(Start(), &loop, 1);
    detached->Add(Text("x", 1, 1));
    detached->End(Ending::kDetached);
    const int64_t a = loop.PollUntilDone(*detached, 1).run;
    auto broken = writer.Open(Start(), &loop, 2);
    broken->Add(Text("x", 1, 1));
    broken->End(Ending::kBroken);
    const int64_t b = loop.PollUntilDone(*broken, 2).run;
    const fs::path told = dir / (std::to_string(b) + "-broken");
    for (int i = 0; i < 6000 && !fs::exists(told); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(told));
    EXPECT_FALSE(fs::exists(dir / (std::to_string(a) + "-detached")));
    EXPECT_EQ((*db->GetRun(a))->ending, Ending::kDetached);
  }
  fs::remove_all(dir);
}

// A real SQLite store whose disk can be made full: while it is, every
// write fails as SQLite's own does.
class FillableStore : public store::StubStore {
 public:
  explicit FillableStore(store::Store* db) : db_(db) {}
  void SetFull(bool full) { full_ = full; }

  sys::Result<int64_t> BeginRun(const store::RunStart& start) override {
    if (full_) return full();
    return db_->BeginRun(start);
  }
  sys::Result<std::vector<int64_t>> BeginRuns(const std::vector<store::RunStart>& starts) override {
    if (full_) return full();
    return db_->BeginRuns(starts);
  }
  sys::Status Write(const store::Batch& b) override {
    if (full_) return full();
    return db_->Write(b);
  }
  sys::Result<std::vector<store::RunDelta>> WriteCounted(const store::Batch& b) override {
    if (full_) return full();
    return db_->WriteCounted(b);
  }
  sys::Status ProbeWrite() override {
    if (full_) return full();
    return db_->ProbeWrite();
  }
  // Reads and resumes are left alone: what a test needs of them is that
  // they work.
  sys::Result<store::Resumed> ResumeRun(int64_t run, std::string_view cert) override {
    return db_->ResumeRun(run, cert);
  }
  sys::Result<std::optional<store::Run>> GetRun(int64_t id) override { return db_->GetRun(id); }

 private:
  static sys::Error full() { return sys::Error("insert line: database or disk is full"); }
  store::Store* db_;
  std::atomic<bool> full_{false};
};

TEST(Writer, AFullStoreEndsItsRunsBrokenOnceItTakesWritesAgainAndIngestResumes) {
  char tmpl[] = "/tmp/morvix-writer-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  {
    auto opened = store::Open((dir / "runs.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<store::Store> db = std::move(*opened);
    FillableStore fillable(db.get());
    metrics::Metrics metrics;
    collector::FailureHook::Settings hs;
    hs.argv = {"/bin/sh", "-c", "echo \"$MORVIX_REASON\" > " + dir.string() + "/$MORVIX_RUN-$MORVIX_ENDING"};
    collector::FailureHook hook(hs, [](std::string_view) {});
    Loop loop;
    collector::Writer writer(&fillable, &metrics, &hook);
    auto until = [&](auto pred) {
      for (int i = 0; i < 6000 && !pred(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return pred();
    };
    auto ending = [&](int64_t run) {
      auto r = db->GetRun(run);
      return r.ok() && r->has_value() ? (*r)->ending : Ending::kRunning;
    };

    auto s = writer.Open(Start(), &loop, 1);
    s->Add(Text("stored", 6, 1));
    const int64_t run = loop.PollUntil(*s, 1, [](const StreamProgress& p) { return p.lines == 1; }).run;
    EXPECT_FALSE(metrics.Writes().Refusing());

    // The disk fills: the stream fails with the store's reason, and its
    // run cannot even be ended yet.
    fillable.SetFull(true);
    s->Add(Text("lost", 4, 2));
    StreamProgress p = loop.PollUntilDone(*s, 1);
    ASSERT_FALSE(p.failed.ok());
    EXPECT_EQ(p.failed.error().message(), "insert line: database or disk is full");
    auto refusing = metrics.Writes().Refusing();
    ASSERT_TRUE(refusing);
    EXPECT_EQ(refusing->reason, "insert line: database or disk is full");
    EXPECT_GT(refusing->sinceNs, 0);
    EXPECT_EQ(ending(run), Ending::kRunning);
    // A new stream meanwhile is refused at its start.
    auto refused = writer.Open(Start(), &loop, 2);
    EXPECT_FALSE(loop.PollUntilDone(*refused, 2).failed.ok());

    // Space returns: with no stream writing, the run still ends broken,
    // with the store's reason, among the failed runs, and the hook hears
    // of it and why.
    fillable.SetFull(false);
    EXPECT_TRUE(until([&] { return ending(run) == Ending::kBroken; }));
    EXPECT_FALSE(metrics.Writes().Refusing());
    store::RunFilter failed;
    failed.failed = true;
    auto listed = db->ListRuns(failed);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, run);
    EXPECT_EQ((*listed)[0].lines, 1);
    EXPECT_EQ((*listed)[0].reason, "insert line: database or disk is full");
    const fs::path told = dir / (std::to_string(run) + "-broken");
    EXPECT_TRUE(until([&] { return fs::exists(told) && fs::file_size(told) > 0; }));
    std::ifstream in(told);
    std::string said;
    std::getline(in, said);
    EXPECT_EQ(said, "insert line: database or disk is full");
    EXPECT_NE(metrics.Render().find("morvix_runs_ended_total{ending=\"broken\"} 1\n"), std::string::npos);

    // And ingest goes on by itself.
    auto next = writer.Open(Start(), &loop, 3);
    next->Add(Text("again", 5, 1));
    next->End(Ending::kAnswered);
    p = loop.PollUntilDone(*next, 3);
    EXPECT_TRUE(p.failed.ok()) << p.failed.error().message();
    EXPECT_EQ(p.lines, 1);
    EXPECT_EQ(ending(p.run), Ending::kAnswered);
  }
  fs::remove_all(dir);
}

TEST(Writer, AStoreThatRefusedOnlyAStartIsFoundTakingWritesAgainWithNothingMoreHandedOver) {
  char tmpl[] = "/tmp/morvix-writer-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  {
    auto opened = store::Open((dir / "runs.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<store::Store> db = std::move(*opened);
    FillableStore fillable(db.get());
    metrics::Metrics metrics;
    Loop loop;
    collector::Writer writer(&fillable, &metrics);
    fillable.SetFull(true);
    auto refused = writer.Open(Start(), &loop, 1);
    EXPECT_FALSE(loop.PollUntilDone(*refused, 1).failed.ok());
    EXPECT_TRUE(metrics.Writes().Refusing());
    // No stream, no end waiting: behind a balancer that drains on /healthz,
    // nothing more would come. The writer finds out by itself.
    fillable.SetFull(false);
    for (int i = 0; i < 1000 && metrics.Writes().Refusing(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(metrics.Writes().Refusing());
    // And its probe left nothing behind.
    auto runs = db->ListRuns({});
    ASSERT_TRUE(runs.ok()) << runs.error().message();
    EXPECT_TRUE(runs->empty());
  }
  fs::remove_all(dir);
}

TEST(Writer, ARunResumedBeforeItsBrokenEndIsStoredGoesOnUnalerted) {
  char tmpl[] = "/tmp/morvix-writer-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  {
    auto opened = store::Open((dir / "runs.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<store::Store> db = std::move(*opened);
    FillableStore fillable(db.get());
    metrics::Metrics metrics;
    collector::FailureHook::Settings hs;
    hs.argv = {"/bin/sh", "-c", "touch " + dir.string() + "/$MORVIX_RUN-$MORVIX_ENDING"};
    Loop loop;
    {
      collector::FailureHook hook(hs, [](std::string_view) {});
      collector::Writer writer(&fillable, &metrics, &hook);
      auto s = writer.Open(Start(), &loop, 1);
      s->Add(Text("stored", 6, 1));
      const int64_t run = loop.PollUntil(*s, 1, [](const StreamProgress& p) { return p.lines == 1; }).run;
      fillable.SetFull(true);
      s->Add(Text("lost", 4, 2));
      ASSERT_FALSE(loop.PollUntilDone(*s, 1).failed.ok());
      // Its client takes the run up again before the broken end is stored.
      auto again = writer.Resume(run, Start(), &loop, 2);
      StreamProgress p = loop.PollUntil(*again, 2, [](const StreamProgress& p) { return p.resumedAt >= 0 || p.done; });
      ASSERT_FALSE(p.done) << p.failed.error().message();
      fillable.SetFull(false);
      again->Add(Text("lost", 4, 2));
      again->End(Ending::kAnswered);
      p = loop.PollUntilDone(*again, 2);
      EXPECT_TRUE(p.failed.ok()) << p.failed.error().message();
      EXPECT_EQ(p.lines, 2);
      // The writer and the hook's threads are done once they are gone.
    }
    store::Run got = **db->GetRun(1);
    EXPECT_EQ(got.ending, Ending::kAnswered);
    EXPECT_EQ(got.lines, 2);
    EXPECT_FALSE(fs::exists(dir / "1-broken"));
    EXPECT_NE(metrics.Render().find("morvix_runs_ended_total{ending=\"broken\"} 0\n"), std::string::npos);
  }
  fs::remove_all(dir);
}

}  // namespace
