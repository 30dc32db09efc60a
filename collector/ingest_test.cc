/*
 * Runs the ingest against a store kept in memory, to check order, grouping, back-pressure and
 * failure. Streams add lines and end, the store's Write records what reaches it, and the tests
 * compare the two sides. The store can be held shut or told to fail, which makes a slow or a
 * broken disk repeatable.
 */
#include "collector/ingest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using store::Ending;

// Keeps what is written; Write can be held shut or made to fail.
class FakeStore : public store::Store {
 public:
  // Ids start at 1. The counter is atomic because streams begin on several threads and this does
  // not take the mutex.
  sys::Result<int64_t> BeginRun(const store::RunStart&) override { return ++runs_; }
  store::Status Write(const store::Batch& b) override {
    std::unique_lock<std::mutex> hold(mu_);
    // Waiting releases the mutex, so SetOpen and the tests can still take it while a write is
    // held.
    gate_.wait(hold, [&] { return open_; });
    batches_++;
    if (fail_) return sys::Error("disk full");
    // Lines go in before the ends are looked at, so the count stored with an end includes lines of
    // the same batch.
    for (const auto& l : b.lines) lines_.push_back(l);
    // An end must come with (or after) the run's last line.
    for (const auto& e : b.ends) ends_[e.run] = {e.ending, CountOf(e.run)};
    return std::nullopt;
  }
  sys::Result<std::vector<store::Run>> ListRuns(const store::RunFilter&) override { return sys::Error("-"); }
  sys::Result<std::optional<store::Run>> GetRun(int64_t) override { return sys::Error("-"); }
  sys::Result<std::vector<store::Line>> Lines(int64_t, int64_t, int) override { return sys::Error("-"); }
  sys::Result<std::vector<store::Machine>> Machines(std::string_view, int) override { return sys::Error("-"); }
  sys::Result<std::vector<store::Hit>> Search(std::string_view, std::string_view, int) override {
    return sys::Error("-");
  }
  sys::Result<int64_t> Prune(int64_t, int) override { return sys::Error("-"); }
  sys::Result<int> SchemaVersion() override { return 1; }

  void SetOpen(bool open) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      open_ = open;
    }
    gate_.notify_all();
  }
  // The caller must hold the mutex. Taking it here would deadlock, as Write calls this with it
  // already held.
  int64_t CountOf(int64_t run) {
    int64_t n = 0;
    for (const auto& l : lines_) n += l.run == run;
    return n;
  }

  struct End {
    Ending ending;
    int64_t written;
  };
  std::mutex mu_;
  std::condition_variable gate_;
  bool open_ = true, fail_ = false;
  std::atomic<int64_t> runs_{0};
  int batches_ = 0;
  std::vector<store::Line> lines_;
  std::map<int64_t, End> ends_;
};

store::Line Text(std::string t) {
  store::Line l;
  l.pipe = "stdout";
  l.text = std::move(t);
  return l;
}

}  // namespace

TEST(Ingest, ConcurrentStreamsAreCommittedWholeAndInOrderBeforeTheirEnd) {
  FakeStore fake;
  collector::Ingest ingest(&fake, 1 << 20);
  // That makes 24000 lines, so the last check wants fewer than 6000 batches.
  constexpr int kStreams = 8, kLines = 3000;
  std::vector<std::thread> threads;
  std::mutex expectMu;
  std::map<int64_t, Ending> expected;
  for (int t = 0; t < kStreams; t++) {
    threads.emplace_back([&, t] {
      auto s = ingest.Begin({});
      ASSERT_TRUE(s.ok());
      {
        std::lock_guard<std::mutex> hold(expectMu);
        expected[(*s)->run()] = t % 2 ? Ending::kAnswered : Ending::kCancelled;
      }
      // A status that holds a value is an error, so false means the line was accepted.
      for (int i = 0; i < kLines; i++) ASSERT_FALSE((*s)->Add(Text(std::to_string(i)), 10));
      ASSERT_FALSE((*s)->End(t % 2 ? Ending::kAnswered : Ending::kCancelled));
      // Answered only once everything is written.
      std::lock_guard<std::mutex> hold(fake.mu_);
      ASSERT_EQ(fake.CountOf((*s)->run()), kLines);
    });
  }
  for (auto& th : threads) th.join();
  std::lock_guard<std::mutex> hold(fake.mu_);
  ASSERT_EQ(fake.ends_.size(), size_t{kStreams});
  for (const auto& [run, end] : fake.ends_) {
    EXPECT_EQ(end.written, kLines);
    EXPECT_EQ(end.ending, expected[run]);
  }
  std::map<int64_t, int64_t> lastSeq;
  for (const auto& l : fake.lines_) {
    ASSERT_EQ(l.seq, lastSeq[l.run] + 1);
    ASSERT_EQ(l.text, std::to_string(l.seq - 1));
    lastSeq[l.run] = l.seq;
  }
  // Lines were gathered into transactions, not written one by one.
  EXPECT_LT(fake.batches_, kStreams * kLines / 4);
}

TEST(Ingest, AStreamPastItsHeldLimitWaitsForTheStore) {
  FakeStore fake;
  // At 100 a line, about ten lines fill the limit. The bound of 20 below leaves room for a batch
  // already taken by the writer.
  collector::Ingest ingest(&fake, 1000);
  auto s = ingest.Begin({});
  ASSERT_TRUE(s.ok());
  fake.SetOpen(false);
  std::atomic<int> added{0};
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; i++) {
      EXPECT_FALSE((*s)->Add(Text(std::string(100, 'x')), 100));
      added++;
    }
    return (*s)->End(Ending::kAnswered);
  });
  // Held shut, the store lets through at most the limit's worth (plus the
  // batch the writer holds).
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_LT(added.load(), 20);
  // Has to come before get(), which would otherwise wait for a writer that cannot go on.
  fake.SetOpen(true);
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(added.load(), 100);
}

TEST(Ingest, AFailedCommitEndsTheStreamsInIt) {
  FakeStore fake;
  fake.fail_ = true;
  collector::Ingest ingest(&fake, 1 << 20);
  auto s = ingest.Begin({});
  ASSERT_TRUE(s.ok());
  store::Status failed;
  // The failure may show only some lines after the commit that caused it, so adding goes on until
  // one is refused, and End is asked if none was.
  for (int i = 0; i < 1000 && !failed; i++) failed = (*s)->Add(Text("x"), 1);
  if (!failed) failed = (*s)->End(Ending::kAnswered);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), "disk full");
  // The failure sticks: ending the stream again still reports an error.
  EXPECT_TRUE((*s)->End(Ending::kBroken));
}
