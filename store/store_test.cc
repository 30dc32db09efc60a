// The contract of a store, run against SQLite always and against PostgreSQL
// when MORVIX_TEST_POSTGRES names a database to use (the black-box tests
// start one and run these with it).
#include "store/store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using store::Batch;
using store::Ending;
using store::Line;

namespace {

std::string PostgresUrl() {
  const char* url = std::getenv("MORVIX_TEST_POSTGRES");
  return url ? url : "";
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      if (PostgresUrl().empty()) GTEST_SKIP() << "MORVIX_TEST_POSTGRES is not set";
      spec_ = PostgresUrl();
    } else {
      char tmpl[] = "/tmp/morvix-store-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      spec_ = (dir_ / "runs.db").string();
    }
    auto s = store::Open(spec_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
    // PostgreSQL is shared between test cases: tell this case's runs apart.
    tag_ = "t" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : tag_)
      if (c == '/') c = '-';
  }
  void TearDown() override {
    store_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  int64_t Begin(const std::string& cert, int64_t startNs = 1000) {
    auto id = store_->BeginRun({cert, "ipv4:127.0.0.1:1", false, startNs});
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }

  static Line L(int64_t run, int64_t seq, std::string text, bool echo = true) {
    return Line{run, seq, 1714564800, 2000 + seq, "stdout", std::move(text), echo, 10};
  }

  void Put(Batch b) {
    auto e = store_->Write(b);
    ASSERT_FALSE(e) << e->message();
  }

  fs::path dir_;
  std::string spec_, tag_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace

TEST_P(StoreTest, RunsKeepTheirLinesByteForByte) {
  std::string cert = tag_ + "\x01\x1b[31m";
  int64_t run = Begin(cert, 123456789012345);
  std::string odd("a\0b\r\n\xc3\xa9\x1b]0;t\x07", 12);
  Put({{L(run, 1, "first"), L(run, 2, odd), L(run, 3, "printf x", false)}, {}});
  auto r = store_->GetRun(run);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->cert, cert);
  EXPECT_EQ((*r)->ending, Ending::kRunning);
  EXPECT_EQ((*r)->startNs, 123456789012345);
  EXPECT_EQ((*r)->endNs, 0);
  EXPECT_EQ((*r)->lines, 3);

  Put({{L(run, 4, "")}, {{run, Ending::kAnswered, 987654321098765}}});
  r = store_->GetRun(run);
  EXPECT_EQ((*r)->ending, Ending::kAnswered);
  EXPECT_EQ((*r)->endNs, 987654321098765);
  EXPECT_EQ((*r)->bytes, 40);

  auto lines = store_->Lines(run, 0, 100);
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_EQ((*lines)[1].text, odd);
  EXPECT_EQ((*lines)[1].receivedNs, 2002);
  EXPECT_EQ((*lines)[1].clientTime, 1714564800u);
  EXPECT_FALSE((*lines)[2].echoForm);
  EXPECT_EQ((*lines)[3].text, "");
  // Paging from a sequence number, as a follower does.
  lines = store_->Lines(run, 2, 1);
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].seq, 3);

  auto none = store_->GetRun(run + 1000000);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_P(StoreTest, ListingFiltersAndFollowing) {
  std::string a = tag_ + "-a", b = tag_ + "-b";
  int64_t a1 = Begin(a, 100), b1 = Begin(b, 200), a2 = Begin(a, 300);
  // Ended after the cutoff the pruning test uses, in a shared database.
  Put({{}, {{a1, Ending::kAnswered, 1500}, {b1, Ending::kBroken, 2500}}});
  auto filter = [](std::string cert, int64_t since, int64_t until, std::optional<Ending> ending,
                   int64_t after, int limit) {
    store::RunFilter f;
    f.cert = std::move(cert);
    f.sinceNs = since;
    f.untilNs = until;
    f.ending = ending;
    f.afterId = after;
    f.limit = limit;
    return f;
  };
  struct {
    store::RunFilter f;
    std::vector<int64_t> want;
  } cases[] = {
      {filter(a, 0, 0, {}, 0, 100), {a2, a1}},
      {filter(a, 0, 0, {}, 0, 1), {a2}},
      {filter(a, 200, 0, {}, 0, 100), {a2}},
      {filter(a, 0, 300, {}, 0, 100), {a1}},
      {filter(b, 0, 0, Ending::kBroken, 0, 100), {b1}},
      {filter(a, 0, 0, Ending::kRunning, 0, 100), {a2}},
      {filter(a, 0, 0, {}, a1, 100), {a2}},  // following: oldest first
      {filter(tag_, 0, 0, {}, 0, 100), {}},  // exact names only
  };
  for (const auto& c : cases) {
    auto runs = store_->ListRuns(c.f);
    ASSERT_TRUE(runs.ok()) << runs.error().message();
    std::vector<int64_t> ids;
    for (const auto& r : *runs) ids.push_back(r.id);
    EXPECT_EQ(ids, c.want) << c.f.cert << " " << c.f.sinceNs << " " << c.f.untilNs;
  }
  auto all = store_->ListRuns(filter("", 0, 0, {}, a1, 100));
  ASSERT_TRUE(all.ok());
  ASSERT_GE(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, b1);

  auto machines = store_->Machines(tag_, 10);
  ASSERT_TRUE(machines.ok()) << machines.error().message();
  ASSERT_EQ(machines->size(), 2u);
  EXPECT_EQ((*machines)[0].cert, a);  // the newest run first
  EXPECT_EQ((*machines)[0].latest.id, a2);
  EXPECT_EQ((*machines)[0].runs, 2);
  EXPECT_EQ((*machines)[1].latest.id, b1);
}

TEST_P(StoreTest, SearchFindsTextAndCertnames) {
  std::string a = tag_ + "-a", b = tag_ + "-b";
  int64_t ra = Begin(a), rb = Begin(b);
  std::string needle = tag_ + "-disk full";
  Put({{L(ra, 1, "ok"), L(ra, 2, "warning: " + needle + "!"), L(rb, 1, needle)}, {}});
  auto hits = store_->Search("", needle, 10);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].cert, b);
  EXPECT_EQ((*hits)[1].line.seq, 2);
  hits = store_->Search(a, needle, 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].line.run, ra);
  // Patterns are plain text, never wildcards.
  hits = store_->Search("", tag_ + "-disk_full", 10);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
  hits = store_->Search("", tag_ + "%", 10);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
}

TEST_P(StoreTest, PruneTakesOnlyEndedRunsBeforeTheCutoff) {
  std::string cert = tag_;
  int64_t old1 = Begin(cert, 10), old2 = Begin(cert, 20), young = Begin(cert, 30),
          running = Begin(cert, 5);
  Put({{L(old1, 1, "x"), L(old2, 1, "y"), L(young, 1, "z"), L(running, 1, "w")},
       {{old1, Ending::kAnswered, 100},
        {old2, Ending::kCancelled, 200},
        {young, Ending::kAnswered, 10000000000000000}}});
  // Other test cases share a PostgreSQL database: a cutoff of 300 ns after
  // the epoch leaves their runs alone.
  auto n = store_->Prune(300, 1);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  n = store_->Prune(300, 100);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  store::RunFilter mine;
  mine.cert = cert;
  auto runs = store_->ListRuns(mine);
  ASSERT_TRUE(runs.ok());
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].id, running);
  EXPECT_EQ((*runs)[1].id, young);
  auto gone = store_->Lines(old1, 0, 10);
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->empty());
}

TEST_P(StoreTest, ReadersSeeCommittedLinesWhileAWriterGoesOn) {
  auto reader = store::Open(spec_);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  int64_t run = Begin(tag_);
  std::thread writer([&] {
    for (int i = 1; i <= 200; i++) Put({{L(run, i, std::to_string(i))}, {}});
  });
  int64_t seen = 0;
  while (seen < 200) {
    auto lines = (*reader)->Lines(run, seen, 1000);
    ASSERT_TRUE(lines.ok()) << lines.error().message();
    for (const auto& l : *lines) ASSERT_EQ(l.seq, ++seen);
  }
  writer.join();
}

TEST_P(StoreTest, SchemaIsVersionedAndReopensInPlace) {
  auto v = store_->SchemaVersion();
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_GE(*v, 1);
  int64_t run = Begin(tag_);
  store_.reset();
  auto again = store::Open(spec_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  auto r = (*again)->GetRun(run);
  ASSERT_TRUE(r.ok() && r->has_value());
}

TEST_P(StoreTest, RunsOfADeadCollectorEndInterrupted) {
  // The collector that dies, holding three runs.
  auto dead = store::Open(spec_);
  ASSERT_TRUE(dead.ok()) << dead.error().message();
  auto n = (*dead)->InterruptOrphans();
  ASSERT_TRUE(n.ok()) << n.error().message();
  auto ids = (*dead)->BeginRuns({{tag_ + "-a", "ipv4:127.0.0.1:1", false, 1000},
                                 {tag_ + "-b", "ipv4:127.0.0.1:2", false, 5000},
                                 {tag_ + "-c", "ipv4:127.0.0.1:3", false, 6000}});
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  ASSERT_EQ(ids->size(), 3u);
  int64_t withLines = (*ids)[0], silent = (*ids)[1], answered = (*ids)[2];
  EXPECT_LT(withLines, silent);
  EXPECT_LT(silent, answered);
  ASSERT_FALSE((*dead)->Write({{L(withLines, 1, "one"), L(withLines, 2, "two")},
                               {{answered, Ending::kAnswered, 7000}}}));

  auto next = store::Open(spec_);
  ASSERT_TRUE(next.ok()) << next.error().message();
  if (GetParam() == "postgres") {
    // Its lease still runs: a collector starting beside it leaves its runs be.
    n = (*next)->InterruptOrphans();
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ((*store_->GetRun(withLines))->ending, Ending::kRunning);
    // Then the lease runs out (as if 60 s had passed with no renewal).
    PGconn* c = PQconnectdb(spec_.c_str());
    std::string sql = "UPDATE collectors SET lease_until = now() - interval '1 second'"
                      " WHERE id = (SELECT collector_id FROM runs WHERE id = " +
                      std::to_string(withLines) + ")";
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_STREQ(PQcmdTuples(r), "1") << PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    n = (*next)->RenewLease();
  } else {
    n = (*next)->InterruptOrphans();
  }
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2);
  struct {
    int64_t run;
    Ending ending;
    int64_t endNs;
  } want[] = {
      {withLines, Ending::kInterrupted, 2002},  // its last line's receipt
      {silent, Ending::kInterrupted, 5000},     // its start
      {answered, Ending::kAnswered, 7000},
  };
  for (const auto& w : want) {
    auto r = store_->GetRun(w.run);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->ending, w.ending) << w.run;
    EXPECT_EQ((*r)->endNs, w.endNs) << w.run;
  }
  EXPECT_EQ((*store_->GetRun(withLines))->lines, 2);

  if (GetParam() == "postgres") {
    // The collector that lost its lease takes a new one and goes on; its
    // new runs are its own again.
    n = (*dead)->RenewLease();
    ASSERT_TRUE(n.ok()) << n.error().message();
    int64_t later = *(*dead)->BeginRun({tag_ + "-d", "ipv4:127.0.0.1:4", false, 8000});
    n = (*next)->RenewLease();
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 0);
    EXPECT_EQ((*store_->GetRun(later))->ending, Ending::kRunning);
    // One that stops gives its lease up: its runs are closed at the next
    // renewal of another.
    dead->reset();
    n = (*next)->RenewLease();
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 1);
    EXPECT_EQ((*store_->GetRun(later))->ending, Ending::kInterrupted);
  }
}

namespace {

// Only the required methods, passed on: FindLines and ListRunsHolding as
// the base class does them, to hold against the stores' own queries.
class Plain final : public store::Store {
 public:
  explicit Plain(store::Store& s) : s_(s) {}
  sys::Result<int64_t> BeginRun(const store::RunStart& r) override { return s_.BeginRun(r); }
  store::Status Write(const Batch& b) override { return s_.Write(b); }
  sys::Result<std::vector<store::Run>> ListRuns(const store::RunFilter& f) override { return s_.ListRuns(f); }
  sys::Result<std::optional<store::Run>> GetRun(int64_t id) override { return s_.GetRun(id); }
  sys::Result<std::vector<Line>> Lines(int64_t run, int64_t after, int limit) override {
    return s_.Lines(run, after, limit);
  }
  sys::Result<std::vector<store::Machine>> Machines(std::string_view c, int limit) override {
    return s_.Machines(c, limit);
  }
  sys::Result<std::vector<store::Hit>> Search(std::string_view c, std::string_view t, int limit) override {
    return s_.Search(c, t, limit);
  }
  sys::Result<int64_t> Prune(int64_t before, int max) override { return s_.Prune(before, max); }
  sys::Result<int> SchemaVersion() override { return s_.SchemaVersion(); }

 private:
  store::Store& s_;
};

}  // namespace

TEST_P(StoreTest, FindingLinesByTextAndTime) {
  std::string cert = tag_;
  int64_t run = Begin(cert), other = Begin(cert), quiet = Begin(cert);
  std::string nul("nul\0Byte", 8);
  Put({{L(run, 1, "Disk FULL on /var"), L(run, 2, "ok"), L(run, 3, "disk full again"),
        L(run, 4, "caf\xc3\xa9 \x01 100% a_b \\001"), L(run, 5, nul), L(run, 6, "DISK full"),
        L(run, 7, "\xe9t\xc3\xa9"), L(other, 1, "nothing here"), L(quiet, 1, "disk is full")},
       {}});
  auto seqs = [&](store::Store& st, store::LineFilter f) {
    f.run = f.run ? f.run : run;
    auto lines = st.FindLines(f);
    EXPECT_TRUE(lines.ok()) << lines.error().message();
    std::vector<int64_t> out;
    if (lines.ok())
      for (const auto& l : *lines) out.push_back(l.seq);
    return out;
  };
  auto filter = [](std::string text, int64_t since = 0, int64_t until = 0, bool last = false, int limit = 1000,
                   int64_t after = 0) {
    store::LineFilter f;
    f.text = std::move(text);
    f.sinceNs = since;
    f.untilNs = until;
    f.last = last;
    f.limit = limit;
    f.afterSeq = after;
    return f;
  };
  struct {
    store::LineFilter f;
    std::vector<int64_t> want;
  } cases[] = {
      {filter(""), {1, 2, 3, 4, 5, 6, 7}},
      {filter("disk full"), {1, 3, 6}},  // ASCII letters in either case
      {filter("DISK FULL", 0, 0, false, 2), {1, 3}},
      {filter("disk full", 0, 0, true, 2), {3, 6}},  // the last ones, in order
      {filter("disk full", 0, 0, false, 1000, 1), {3, 6}},
      {filter("", 2003), {3, 4, 5, 6, 7}},  // received at or after
      {filter("", 0, 2003), {1, 2}},        // received before
      {filter("disk", 2002, 2006), {3}},
      {filter("", 0, 0, true, 3), {5, 6, 7}},
      // Patterns are plain bytes: no wildcards, no regular expressions.
      {filter("100%"), {4}},
      {filter("10%"), {}},
      {filter("a_b"), {4}},
      {filter("a.b"), {}},
      {filter("disk.full"), {}},
      {filter("\\001"), {4}},
      {filter("001"), {4}},
      {filter("\x01"), {4}},
      {filter("\x01 1"), {4}},
      {filter("1"), {4}},
      // Only ASCII is folded; other bytes match as they are.
      {filter("CAF\xc3\xa9"), {4}},
      {filter("CAF\xc3\x89"), {}},
      {filter(std::string("l\0b", 3)), {5}},
      {filter(std::string("\0", 1)), {5}},
      {filter("\xe9t"), {7}},
      {filter("\xa9"), {4, 7}},
      {filter("\\"), {4}},
      {filter("351"), {}},  // \xe9 is one byte, never the digits of an escape
  };
  Plain plain(*store_);
  for (const auto& c : cases) {
    EXPECT_EQ(seqs(*store_, c.f), c.want) << c.f.text << " " << c.f.sinceNs << " " << c.f.untilNs;
    EXPECT_EQ(seqs(plain, c.f), c.want) << c.f.text << " (base)";
  }

  store::RunFilter mine;
  mine.cert = cert;
  for (store::Store* st : {store_.get(), static_cast<store::Store*>(&plain)}) {
    auto runs = st->ListRunsHolding(mine, "FULL");
    ASSERT_TRUE(runs.ok()) << runs.error().message();
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[0].id, quiet);
    EXPECT_EQ((*runs)[1].id, run);
    mine.limit = 1;
    runs = st->ListRunsHolding(mine, "full");
    ASSERT_TRUE(runs.ok());
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0].id, quiet);
    mine.limit = 100;
    runs = st->ListRunsHolding(mine, "%");
    ASSERT_TRUE(runs.ok());
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0].id, run);
  }
}

// Named by backend ("Stores/StoreTest.X/postgres"), so that a filter can
// pick one.
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(SqliteStore, RefusesASchemaNewerThanItKnowsAndUnusablePaths) {
  char tmpl[] = "/tmp/morvix-store-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  std::string path = (dir / "runs.db").string();
  ASSERT_TRUE(store::Open(path).ok());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_version VALUES (999)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto s = store::Open(path);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("schema version 999 is newer than this program knows"),
            std::string::npos)
      << s.error().message();

  s = store::Open((dir / "missing" / "runs.db").string());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + (dir / "missing" / "runs.db").string() + ": no such file or directory");

  // Made for the collector's user alone (and its group), with its log files.
  ASSERT_TRUE(store::Open((dir / "fresh.db").string()).ok());
  for (const char* name : {"fresh.db", "fresh.db-wal", "fresh.db-shm"}) {
    if (!fs::exists(dir / name)) continue;
    EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::others_all, fs::perms::none) << name;
  }
  fs::remove_all(dir);
}

// Run by the test below in a process of its own (the binary again): one
// connection to the file in MORVIX_TEST_SQLITE_PEER, a read, a close. The
// last connection to close removes the write-ahead log unless some other
// process still holds the file.
TEST(SqliteStore, PeerProcess) {
  const char* path = std::getenv("MORVIX_TEST_SQLITE_PEER");
  if (!path) GTEST_SKIP() << "run by SqliteStore.AnotherProcessNeverTakesTheLogAway";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM runs", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

TEST(SqliteStore, AnotherProcessNeverTakesTheLogAway) {
  char tmpl[] = "/tmp/morvix-store-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  std::string path = (dir / "runs.db").string();
  // The collector opens one file several times: ingest, retention, web view.
  auto writer = store::Open(path);
  ASSERT_TRUE(writer.ok()) << writer.error().message();
  auto other = store::Open(path);
  ASSERT_TRUE(other.ok()) << other.error().message();
  auto third = store::Open(path);
  ASSERT_TRUE(third.ok()) << third.error().message();
  struct stat before;
  ASSERT_EQ(::stat((path + "-wal").c_str(), &before), 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("MORVIX_TEST_SQLITE_PEER", path.c_str(), 1);
    execl("/proc/self/exe", "store_test", "--gtest_filter=SqliteStore.PeerProcess", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  struct stat after;
  ASSERT_EQ(::stat((path + "-wal").c_str(), &after), 0) << "the write-ahead log was removed";
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto run = (*writer)->BeginRun({"web01", "ipv4:127.0.0.1:1", false, 1000});
  ASSERT_TRUE(run.ok()) << run.error().message();
  // Read back on a connection of its own while the others are still open
  // (closing the last of them would check the log into the file anyway).
  auto fresh = store::Open(path);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  auto got = (*fresh)->GetRun(*run);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->has_value()) << "a committed run is invisible";
  fs::remove_all(dir);
}
