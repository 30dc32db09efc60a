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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <thread>
#include <utility>

namespace fs = std::filesystem;
using store::Batch;
using store::Ending;
using store::Line;

namespace {

// getenv gives null for an unset variable, and a std::string must not be built from null. SetUp
// takes an empty result to mean that there is no server and skips the PostgreSQL cases.
std::string PostgresUrl() {
  const char* url = std::getenv("MORVIX_TEST_POSTGRES");
  return url ? url : "";
}

// Runs each case once per backend, the parameter being its name. SQLite cases get a directory of
// their own, but PostgreSQL cases share one database, so a case either names its runs after tag_
// and filters by that, or asks FreshSpec for a store of its own.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      // The skip returns from SetUp at this point, so store_ stays null; the test body is not run,
      // and TearDown copes with the null store and the empty directory.
      if (PostgresUrl().empty()) GTEST_SKIP() << "MORVIX_TEST_POSTGRES is not set";
      spec_ = PostgresUrl();
    } else {
      // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not
      // a pointer to a literal.
      char tmpl[] = "/tmp/morvix-store-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      spec_ = (dir_ / "runs.db").string();
    }
    auto s = store::Open(spec_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
    // PostgreSQL is shared between test cases: tell this case's runs apart.
    tag_ = "t" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The name of a parameterised case ends in a slash and its parameter, so a tag reads like
    // t123-SomeCase-sqlite once the slash is replaced.
    for (char& c : tag_)
      if (c == '/') c = '-';
  }
  void TearDown() override {
    // The store closes its connections first, so that neither a schema nor a file is taken away
    // under an open store.
    store_.reset();
    for (const std::string& schema : schemas_) Sql("DROP SCHEMA " + schema + " CASCADE");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs `sql` in PostgreSQL (on `url`, else the test database); returns
  // the first field of its last result, or "" when it has none.
  std::string Sql(const std::string& sql, const std::string& url = "") {
    // Connects anew for each call. PQexec runs the statements of the string in turn and hands back
    // the last result only, so the SET in front, which quiets notices such as those of DROP IF
    // EXISTS, does not show in what is returned.
    PGconn* c = PQconnectdb((url.empty() ? PostgresUrl() : url).c_str());
    EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, ("SET client_min_messages = warning;" + sql).c_str());
    auto st = PQresultStatus(r);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << sql << ": " << PQresultErrorMessage(r);
    std::string out = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    PQfinish(c);
    return out;
  }

  // An empty store of this case's own, where whole-store operations (a
  // schema built by hand, retention across days) touch nothing else: a new
  // SQLite file, or a new PostgreSQL schema (dropped at the end).
  std::string FreshSpec(const std::string& name) {
    if (GetParam() != "postgres") return (dir_ / (name + ".db")).string();
    std::string schema = "s" + std::to_string(getpid()) + "_" + name;
    Sql("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema);
    schemas_.push_back(schema);
    std::string url = PostgresUrl();
    // Passes search_path as a connection option, so that unqualified table names resolve in the
    // new schema for whoever opens this spec. The %3D is an equals sign escaped for the URL's
    // query part, and the option is joined with & when the URL has a query already.
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
  }

  // Gives 0 when the run could not be begun, after recording the failure, so that a case goes on
  // to its other checks instead of reading an error as an id.
  int64_t Begin(const std::string& cert, int64_t startNs = 1000) {
    auto id = store_->BeginRun({cert, "ipv4:127.0.0.1:1", false, startNs});
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }

  static Line L(int64_t run, int64_t seq, std::string text, bool echo = true) {
    return Line{run, seq, 1714564800, 2000 + seq, "stdout", std::move(text), echo, 10};
  }

  void Put(Batch b) {
    // A failed ASSERT here returns from Put alone: the calling case is marked as failed but runs
    // on.
    auto e = store_->Write(b);
    ASSERT_TRUE(e.ok()) << e.error().message();
  }

  fs::path dir_;
  std::vector<std::string> schemas_;
  std::string spec_, tag_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace

TEST_P(StoreTest, RunsKeepTheirLinesByteForByte) {
  std::string cert = tag_ + "\x01\x1b[31m";
  int64_t run = Begin(cert, 123456789012345);
  // The length is given because the text holds a NUL, at which a plain C string would stop.
  std::string odd("a\0b\r\n\xc3\xa9\x1b]0;t\x07", 12);
  Put({{L(run, 1, "first"), L(run, 2, odd), L(run, 3, "printf x", false)}, {}});
  auto r = store_->GetRun(run);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->cert, cert);
  EXPECT_EQ((*r)->ending, Ending::kRunning);
  EXPECT_EQ((*r)->startNs, 123456789012345);
  EXPECT_EQ((*r)->endNs, 0);
  EXPECT_EQ((*r)->lines, 3);

  // The last line and the end go in one batch. Its text is empty, yet the run's bytes grow by 10
  // to 40, because the counter sums wire sizes and not text lengths.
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

  // An unknown id is no error: the result is ok and holds no value.
  auto none = store_->GetRun(run + 1000000);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_P(StoreTest, ListingFiltersAndFollowing) {
  std::string a = tag_ + "-a", b = tag_ + "-b";
  // Begun in this order, so the ids rise a1, b1, a2 along with the start times 100, 200 and 300.
  // The expected lists below rest on both orders.
  int64_t a1 = Begin(a, 100), b1 = Begin(b, 200), a2 = Begin(a, 300);
  // Ended after the cutoff the pruning test uses, in a shared database.
  Put({{}, {{a1, Ending::kAnswered, 1500}, {b1, Ending::kBroken, 2500}}});
  auto filter = [](std::string cert, int64_t since, int64_t until, std::optional<Ending> ending, int64_t after,
                   int limit) {
    store::RunFilter f;
    f.cert = std::move(cert);
    f.sinceNs = since;
    f.untilNs = until;
    f.ending = ending;
    f.afterId = after;
    f.limit = limit;
    return f;
  };
  // The lower time bound is inclusive and the upper one exclusive: from 200 drops a1, which
  // started at 100, and until 300 drops a2, which started at exactly 300. a2 gets no end, so it is
  // the one run of its certname still running.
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
  // Without a certname, a shared database may list runs of other cases as well, so this checks a
  // minimum size and the first entry: b1 was begun right after a1.
  auto all = store_->ListRuns(filter("", 0, 0, {}, a1, 100));
  ASSERT_TRUE(all.ok());
  ASSERT_GE(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, b1);

  // Machines matches a part of the certname, so the bare tag finds both machines here, while
  // ListRuns above found nothing for it.
  auto machines = store_->Machines(tag_, 10);
  ASSERT_TRUE(machines.ok()) << machines.error().message();
  ASSERT_EQ(machines->size(), 2u);
  EXPECT_EQ((*machines)[0].cert, a);  // the newest run first
  EXPECT_EQ((*machines)[0].latest.id, a2);
  EXPECT_EQ((*machines)[0].runs, 2);
  EXPECT_EQ((*machines)[1].latest.id, b1);
}

TEST_P(StoreTest, PruneTakesOnlyEndedRunsBeforeTheCutoff) {
  std::string cert = tag_;
  // The running run has the earliest start but the largest id. That tells apart the two orders at
  // work: pruning goes by end time, so it stays, and the listing goes by id, so it comes first.
  int64_t old1 = Begin(cert, 10), old2 = Begin(cert, 20), young = Begin(cert, 30), running = Begin(cert, 5);
  Put({{L(old1, 1, "x"), L(old2, 1, "y"), L(young, 1, "z"), L(running, 1, "w")},
       {{old1, Ending::kAnswered, 100},
        {old2, Ending::kCancelled, 200},
        {young, Ending::kAnswered, 10000000000000000}}});
  // Other test cases share a PostgreSQL database: a cutoff of 300 ns after
  // the epoch leaves their runs alone.
  auto n = store_->Prune(300, 1);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Two runs ended before 300, at 100 and 200, but this call may take one at most. The next call
  // finds the other, and its result of 1 out of 100 tells the caller that nothing more is due.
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
  // Reading the lines of a run that went is ok and gives none, just as for a run without lines.
  auto gone = store_->Lines(old1, 0, 10);
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->empty());
}

TEST_P(StoreTest, ReadersSeeCommittedLinesWhileAWriterGoesOn) {
  // A second store on the same database, so that what it reads has to come through the database
  // and not through state kept inside store_.
  auto reader = store::Open(spec_);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  int64_t run = Begin(tag_);
  // Writes 200 batches of one line each, so that the reader's polls fall between many small
  // commits.
  std::thread writer([&] {
    for (int i = 1; i <= 200; i++) Put({{L(run, i, std::to_string(i))}, {}});
  });
  int64_t seen = 0;
  while (seen < 200) {
    auto lines = (*reader)->Lines(run, seen, 1000);
    ASSERT_TRUE(lines.ok()) << lines.error().message();
    // The next line must be exactly one above the last one seen. A gap, a repeat or a wrong order
    // fails here, also across two polls, as `seen` is the cursor of the next read.
    for (const auto& l : *lines) ASSERT_EQ(l.seq, ++seen);
  }
  writer.join();
}

TEST_P(StoreTest, SchemaIsVersionedAndReopensInPlace) {
  auto v = store_->SchemaVersion();
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_GE(*v, 1);
  int64_t run = Begin(tag_);
  // Closes the store before opening it again, so that the second open finds an existing schema
  // with a run in it and has to leave both in place.
  store_.reset();
  auto again = store::Open(spec_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  auto r = (*again)->GetRun(run);
  ASSERT_TRUE(r.ok() && r->has_value());
}

TEST_P(StoreTest, RunsOfADeadCollectorAreDetachedThenInterrupted) {
  // The collector that dies, holding three runs.
  auto dead = store::Open(spec_);
  ASSERT_TRUE(dead.ok()) << dead.error().message();
  // Called before the runs are begun: in PostgreSQL this takes the lease that makes the runs begun
  // from here on the collector's own. Without it they would belong to no lease that could run out.
  auto n = (*dead)->InterruptOrphans();
  ASSERT_TRUE(n.ok()) << n.error().message();
  auto ids = (*dead)->BeginRuns({{tag_ + "-a", "ipv4:127.0.0.1:1", false, 1000},
                                 {tag_ + "-b", "ipv4:127.0.0.1:2", false, 5000},
                                 {tag_ + "-c", "ipv4:127.0.0.1:3", false, 6000}});
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  ASSERT_EQ(ids->size(), 3u);
  int64_t withLines = (*ids)[0], silent = (*ids)[1], answered = (*ids)[2];
  // BeginRuns gives ids in the order of the starts. The comparison with the sorted ids further
  // down relies on withLines being the smaller one.
  EXPECT_LT(withLines, silent);
  EXPECT_LT(silent, answered);
  ASSERT_TRUE(
      (*dead)->Write({{L(withLines, 1, "one"), L(withLines, 2, "two")}, {{answered, Ending::kAnswered, 7000}}}).ok());

  auto next = store::Open(spec_);
  ASSERT_TRUE(next.ok()) << next.error().message();
  if (GetParam() == "postgres") {
    // Its lease still runs: a collector starting beside it leaves its runs be.
    n = (*next)->InterruptOrphans();
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ((*store_->GetRun(withLines))->ending, Ending::kRunning);
    // Then the lease runs out (as if 60 s had passed with no renewal).
    PGconn* c = PQconnectdb(spec_.c_str());
    std::string sql =
        "UPDATE collectors SET lease_until = now() - interval '1 second'"
        " WHERE id = (SELECT collector_id FROM runs WHERE id = " +
        std::to_string(withLines) + ")";
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_STREQ(PQcmdTuples(r), "1") << PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    n = (*next)->RenewLease();
  } else {
    // In SQLite the file has one collector, so a run still marked running is taken to be the
    // predecessor's at once, with no lease to wait for, even though `dead` is still open here.
    n = (*next)->InterruptOrphans();
  }
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Of the three runs, withLines and silent are detached; the third had ended as answered and is
  // left alone.
  EXPECT_EQ(*n, 2);
  // Detached first: their clients may resume them within the grace.
  for (int64_t run : {withLines, silent}) {
    auto r = *store_->GetRun(run);
    EXPECT_EQ(r->ending, Ending::kDetached) << run;
    EXPECT_EQ(r->endNs, 0) << run;
    EXPECT_GT(r->detachedNs, 0) << run;
    EXPECT_FALSE(store::Failed(*r)) << run;
  }
  // The grace is over: interrupted, and told to the caller (for the hook).
  auto gone = store_->InterruptDetached(store::NowNs() + 1);
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  // In a shared database the call may also return detached runs of other cases, so the two of this
  // case are picked out, and sorted because no order is promised.
  std::vector<int64_t> goneIds;
  for (const store::Run& r : *gone)
    if (r.id == withLines || r.id == silent) goneIds.push_back(r.id);
  std::sort(goneIds.begin(), goneIds.end());
  EXPECT_EQ(goneIds, (std::vector<int64_t>{withLines, silent}));
  // The end is dated to the last sign of life and not to the moment of detaching: 2002 for the run
  // whose second line came at 2000 + 2, and the start, 5000, for the run that gave no line.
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
    // Zero shows that the renewed lease covers the run begun after it: a collector that lost its
    // lease once is not treated as dead for good.
    EXPECT_EQ(*n, 0);
    EXPECT_EQ((*store_->GetRun(later))->ending, Ending::kRunning);
    // One that stops gives its lease up: its runs are detached at the next
    // renewal of another.
    dead->reset();
    n = (*next)->RenewLease();
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 1);
    EXPECT_EQ((*store_->GetRun(later))->ending, Ending::kDetached);
  }
}

TEST_P(StoreTest, ALineSentAgainIsStoredOnceAndCountedOnce) {
  int64_t run = Begin(tag_);
  // Attach count 0 is the hold of the stream that began the run. The resume below raises the run's
  // count to 1, which makes this hold an old one.
  Put({{L(run, 1, "one"), L(run, 2, "two"), L(run, 3, "three")}, {}, {}, {}, {{run, 0, false}}});
  auto r = store_->ResumeRun(run, tag_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->lastSeq, 3);
  EXPECT_EQ(r->lines, 3);
  EXPECT_EQ(r->attach, 1);
  // The resumed stream sends 2 and 3 again (their new text must not win),
  // then new ones, and says 2 lines were lost before 7.
  Batch again{{L(run, 2, "two again"), L(run, 3, "three again"), L(run, 4, "four"), L(run, 7, "seven")},
              {},
              {},
              {{run, 2}},
              {{run, 1, true}}};
  // Of the four lines sent, 2 and 3 are stored already, so 4 and 7 alone count: 2 lines and 20
  // wire bytes. WriteCounted must report what was stored, not what the batch held.
  auto counted = store_->WriteCounted(again);
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  ASSERT_EQ(counted->size(), 1u);
  EXPECT_EQ((*counted)[0].lines, 2);
  EXPECT_EQ((*counted)[0].bytes, 20);
  // The older stream, taken over, still had lines queued (4 and 5) and its
  // end: 5 is new and kept, 4 is not stored twice, and its end (of the run
  // it no longer holds) leaves the run as its resumer has it.
  Line late = L(run, 4, "four late");
  late.receivedNs = 8000;  // received later than the resumer's: no key of PostgreSQL's collides
  // The hold says 0 while the run's count is 1, so the end does not apply, but the lines are
  // judged by their number alone: 4 is known and dropped, 5 is new and kept.
  Put({{late, L(run, 5, "five")}, {{run, Ending::kDetached, 9000}}, {}, {}, {{run, 0, false}}});
  // Even the very same line again (its key whole) is ignored.
  Put({{L(run, 2, "two")}, {}, {}, {}, {{run, 0, false}}});
  auto got = *store_->GetRun(run);
  // Three lines at first, then 4 and 7, then the late 5 make 6 lines and 60 bytes. The lost count
  // stays at the 2 that were told, although 5 turned up after all.
  EXPECT_EQ(got->lines, 6);
  EXPECT_EQ(got->bytes, 60);
  EXPECT_EQ(got->lostLines, 2);
  EXPECT_EQ(got->ending, Ending::kRunning);
  EXPECT_EQ(got->detachedNs, 0);
  auto lines = store_->Lines(run, 0, 100);
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  std::vector<std::string> texts;
  for (const Line& l : *lines) texts.push_back(std::to_string(l.seq) + " " + l.text);
  // The text stored first wins for 2, 3 and 4. Number 6 is missing because nobody sent it; a gap
  // in the numbers is allowed.
  EXPECT_EQ(texts, (std::vector<std::string>{"1 one", "2 two", "3 three", "4 four", "5 five", "7 seven"}));
  // The resumer's own end does apply, detached first.
  Put({{}, {{run, Ending::kDetached, 9500}}, {}, {}, {{run, 1, true}}});
  got = *store_->GetRun(run);
  // Being detached is not an end, so its time goes to detachedNs and endNs stays 0. The answered
  // end that follows moves the run on: endNs is set and detachedNs goes back to 0.
  EXPECT_EQ(got->ending, Ending::kDetached);
  EXPECT_EQ(got->detachedNs, 9500);
  EXPECT_EQ(got->endNs, 0);
  Put({{}, {{run, Ending::kAnswered, 9900}}, {}, {}, {{run, 1, true}}});
  got = *store_->GetRun(run);
  EXPECT_EQ(got->ending, Ending::kAnswered);
  EXPECT_EQ(got->endNs, 9900);
  EXPECT_EQ(got->detachedNs, 0);
}

TEST_P(StoreTest, AWriteProbeLeavesNothing) {
  // Marks the largest id before the probes. The filter below has no certname, so a run row left
  // behind by a probe would be listed, and so would a run begun by anyone else in the meantime.
  int64_t before = Begin(tag_);
  for (int i = 0; i < 3; i++) {
    auto probed = store_->ProbeWrite();
    ASSERT_TRUE(probed.ok()) << probed.error().message();
  }
  store::RunFilter f;
  f.afterId = before;
  auto listed = store_->ListRuns(f);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_TRUE(listed->empty());
}

TEST_P(StoreTest, ABrokenRunKeepsWhyItBroke) {
  const char raw[] = "insert line: disk full \xff\0 here";  // any bytes, a NUL among them
  // sizeof counts the literal's closing NUL, which the minus one takes off, while the NUL inside
  // the text stays part of it.
  const std::string why(raw, sizeof raw - 1);
  int64_t broken = Begin(tag_), answered = Begin(tag_);
  store::Batch b;
  b.lines = {L(broken, 1, "one"), L(answered, 1, "one")};
  // Both ends carry a reason, but it is kept for the broken run alone; the answered one must read
  // back as empty.
  b.ends = {{broken, Ending::kBroken, 3000, why}, {answered, Ending::kAnswered, 3000, "not kept"}};
  Put(b);
  EXPECT_EQ((*store_->GetRun(broken))->reason, why);
  EXPECT_EQ((*store_->GetRun(answered))->reason, "");
  store::RunFilter f;
  f.cert = tag_;
  auto listed = store_->ListRuns(f);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  // Index 1 is the broken run, since the listing is newest first and it was begun before the
  // other. The reason has to come through listings as well as through GetRun.
  EXPECT_EQ((*listed)[1].reason, why);
}

TEST_P(StoreTest, ResumingTakesOpenRunsOfTheSameCertnameOnly) {
  using Refusal = store::Resumed::Refusal;
  // One row is one attempt at resuming. The ending and the certname may vary, `missing` asks for
  // an id that no run has, and wantEnding is compared for kEnded alone, the one refusal that
  // reports an ending.
  struct Case {
    const char* name;
    std::optional<Ending> end;  // none: left running
    std::string cert;           // empty: the run's own
    bool missing;
    Refusal want;
    Ending wantEnding;
  } cases[] = {
      {"running", std::nullopt, "", false, Refusal::kNone, Ending::kRunning},
      {"detached", Ending::kDetached, "", false, Refusal::kNone, Ending::kRunning},
      {"interrupted", Ending::kInterrupted, "", false, Refusal::kNone, Ending::kRunning},
      {"answered", Ending::kAnswered, "", false, Refusal::kEnded, Ending::kAnswered},
      {"broken", Ending::kBroken, "", false, Refusal::kEnded, Ending::kBroken},
      {"another certname", std::nullopt, "other", false, Refusal::kOtherCert, Ending::kRunning},
      {"no such run", std::nullopt, "", true, Refusal::kNoRun, Ending::kRunning},
  };
  for (const Case& c : cases) {
    int64_t run = Begin(tag_);
    Put({{L(run, 1, "one"), L(run, 2, "two")}, {}});
    // Written with no hold, so this end applies whatever the run's attach count is.
    if (c.end) Put({{}, {{run, *c.end, 3000}}});
    auto r = store_->ResumeRun(c.missing ? run + 1000000 : run, c.cert.empty() ? tag_ : c.cert);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->refusal, c.want) << c.name;
    auto got = *store_->GetRun(run);
    // A refusal must change nothing, so the run is read back by its real id, also in the row that
    // asked for a missing one.
    if (c.want != Refusal::kNone) {
      if (c.want == Refusal::kEnded) {
        EXPECT_EQ(r->ending, c.wantEnding) << c.name;
      }
      // Left as it was.
      EXPECT_EQ(got->ending, c.end.value_or(Ending::kRunning)) << c.name;
      continue;
    }
    EXPECT_EQ(r->lastSeq, 2) << c.name;
    EXPECT_EQ(r->lines, 2) << c.name;
    // The run began with count 0, so the first stream to resume it holds 1. That the row for a
    // running run succeeds too shows that a resume can take over from a stream that has not ended
    // yet.
    EXPECT_EQ(r->attach, 1) << c.name;
    EXPECT_EQ(got->ending, Ending::kRunning) << c.name;
    EXPECT_EQ(got->endNs, 0) << c.name;
    EXPECT_EQ(got->detachedNs, 0) << c.name;
    // A second resume takes it from the first.
    EXPECT_EQ(store_->ResumeRun(run, tag_)->attach, 2) << c.name;
  }
}

namespace {

// Only the required methods, passed on: FindLines and ListRunsHolding as
// the base class does them, to hold against the stores' own queries.
class Plain final : public store::Store {
 public:
  // Passes on the pure virtual methods and no others. The rest run the base bodies, so SetOutcome
  // or SetJob on a Plain would fail; the cases call those on the wrapped store instead.
  explicit Plain(store::Store& s) : s_(s) {}
  sys::Result<int64_t> BeginRun(const store::RunStart& r) override { return s_.BeginRun(r); }
  sys::Status Write(const Batch& b) override { return s_.Write(b); }
  sys::Result<std::vector<store::Run>> ListRuns(const store::RunFilter& f) override { return s_.ListRuns(f); }
  sys::Result<std::optional<store::Run>> GetRun(int64_t id) override { return s_.GetRun(id); }
  sys::Result<std::vector<Line>> Lines(int64_t run, int64_t after, int limit) override {
    return s_.Lines(run, after, limit);
  }
  sys::Result<std::vector<store::Machine>> Machines(std::string_view c, int limit) override {
    return s_.Machines(c, limit);
  }
  sys::Result<int64_t> Prune(int64_t before, int max) override { return s_.Prune(before, max); }
  sys::Result<int> SchemaVersion() override { return s_.SchemaVersion(); }

 private:
  // Not owned: the wrapped store must outlive this object.
  store::Store& s_;
};

}  // namespace

TEST_P(StoreTest, FindingLinesByTextAndTime) {
  std::string cert = tag_;
  // Three runs for the search across runs at the end: `run` and `quiet` hold the text and `other`
  // does not. `quiet` is the newest.
  int64_t run = Begin(cert), other = Begin(cert), quiet = Begin(cert);
  std::string nul("nul\0Byte", 8);
  Put({{L(run, 1, "Disk FULL on /var"), L(run, 2, "ok"), L(run, 3, "disk full again"),
        L(run, 4, "caf\xc3\xa9 \x01 100% a_b \\001"), L(run, 5, nul), L(run, 6, "DISK full"),
        L(run, 7, "\xe9t\xc3\xa9"), L(other, 1, "nothing here"), L(quiet, 1, "disk is full")},
       {}});
  auto seqs = [&](store::Store& st, store::LineFilter f) {
    // A filter that names no run gets this case's main one, so the table below can leave it out.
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
  // The same table runs against the store's own query and against the base class, so that the two
  // ways of matching cannot drift apart unnoticed.
  for (const auto& c : cases) {
    EXPECT_EQ(seqs(*store_, c.f), c.want) << c.f.text << " " << c.f.sinceNs << " " << c.f.untilNs;
    EXPECT_EQ(seqs(plain, c.f), c.want) << c.f.text << " (base)";
  }

  // Part of each line's text, by bytes; matching still sees the whole line.
  struct {
    int64_t from, max;
    std::string text;
    std::vector<std::string> want;
  } parts[] = {
      {0, 4, "", {"Disk", "ok", "disk"}},
      {5, 0, "", {"FULL on /var", "", "full again"}},
      {5, 3, "", {"FUL", "", "ful"}},
      {1, 2, "", {"is", "k", "is"}},
      {13, 4, "var", {"/var"}},
      {0, 2, "\xc3\xa9", {"ca", "\xe9t"}},  // bytes, not characters
      {3, 1, "\xc3\xa9", {"\xc3", "\xa9"}},
  };
  for (const auto& c : parts) {
    for (store::Store* st : {store_.get(), static_cast<store::Store*>(&plain)}) {
      store::LineFilter f = filter(c.text, 0, 0, false, 3);
      f.run = run;
      f.textFrom = c.from;
      f.textMax = c.max;
      auto lines = st->FindLines(f);
      ASSERT_TRUE(lines.ok()) << lines.error().message();
      std::vector<std::string> got;
      for (const auto& l : *lines) got.push_back(l.text);
      EXPECT_EQ(got, c.want) << c.from << " " << c.max << (st == &plain ? " (base)" : "");
    }
  }

  store::RunFilter mine;
  mine.cert = cert;
  // Searches runs instead of lines. `other` drops out, and the rest come newest first, so a limit
  // of 1 gives `quiet`.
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
    // Set back to the starting value, as the filter is used again for the second store of the
    // loop. The percent sign is plain text here: taken as a wildcard it would match the other runs
    // too.
    mine.limit = 100;
    runs = st->ListRunsHolding(mine, "%");
    ASSERT_TRUE(runs.ok());
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0].id, run);
  }
}

TEST_P(StoreTest, OutcomesAreKeptAndFailedRunsFound) {
  using Outcome = std::optional<store::Outcome>;
  // Builds an outcome with a fixed command and a duration of 1.5 s, so that the rows differ just
  // in how the command ended. An outcome with a signal has no exit status.
  auto told = [](std::optional<int> exit, std::string signal = "") {
    return Outcome(store::Outcome{"make -j8 all", exit, std::move(signal), 1500000000});
  };
  // Each source of failure appears without the others: exit status 3, a signal, and the bad
  // endings. A broken run with exit status 0 still counts as failed, and a run that was told
  // nothing does not.
  struct {
    Outcome outcome;
    Ending ending;
    bool failed;
  } cases[] = {
      {told(0), Ending::kAnswered, false},
      {told(3), Ending::kAnswered, true},
      {told(std::nullopt, "SIGKILL"), Ending::kAnswered, true},
      {told(0), Ending::kBroken, true},
      {{}, Ending::kCancelled, true},
      {{}, Ending::kInterrupted, true},
      {{}, Ending::kRunning, false},
      {{}, Ending::kAnswered, false},
  };
  std::vector<int64_t> ids, failed;
  Batch ends;
  for (const auto& c : cases) {
    // The size is read before the push, so the runs at even places have a verified certificate and
    // those at odd places have not. Runs 0 and 1 are checked for this further down.
    ids.push_back(*store_->BeginRun({tag_, "ipv4:127.0.0.1:1", true, 1000, ids.size() % 2 == 0}));
    if (c.outcome) {
      ASSERT_TRUE(store_->SetOutcome(ids.back(), *c.outcome).ok());
    }
    // Each run gets the same line, so that the text search finds them all and `failed` alone
    // decides which are listed.
    ends.lines.push_back(L(ids.back(), 1, "Error: disk full"));
    // The running case gets no end at all; leaving it out of `ends` is what keeps it running.
    if (c.ending != Ending::kRunning) ends.ends.push_back({ids.back(), c.ending, 2000});
    if (c.failed) failed.insert(failed.begin(), ids.back());  // newest first
  }
  Put(ends);
  store::RunFilter f;
  f.cert = tag_;
  f.failed = true;
  // Failed runs alone, with a text to find in them as well as without.
  Plain plain(*store_);
  // Runs the filter alone, then with a text, then with a text through the base class. There is no
  // Plain row without a text because Plain just passes ListRuns on.
  for (auto [st, text] :
       {std::pair<store::Store*, std::string>{store_.get(), ""}, {store_.get(), "DISK"}, {&plain, "DISK"}}) {
    auto runs = text.empty() ? st->ListRuns(f) : st->ListRunsHolding(f, text);
    ASSERT_TRUE(runs.ok()) << runs.error().message();
    std::vector<int64_t> got;
    for (const auto& r : *runs) got.push_back(r.id);
    EXPECT_EQ(got, failed) << text << (st == &plain ? " (base)" : "");
  }

  // Byte for byte, and told again: the last word counts.
  std::string command("printf '\0\xff\x1b[2J'\0", 16);
  // Run 1 had been told exit status 3 and the usual command. The second outcome replaces all of
  // it, and the raw bytes and NULs in the command and signal must come back unchanged.
  ASSERT_TRUE(store_->SetOutcome(ids[1], {command, -1, std::string("SIG\xffX", 5), 42}).ok());
  auto r = store_->GetRun(ids[1]);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->command, command);
  EXPECT_EQ((*r)->exitStatus, -1);
  EXPECT_EQ((*r)->signal, std::string("SIG\xffX", 5));
  EXPECT_EQ((*r)->durationNs, 42);
  EXPECT_FALSE((*r)->certVerified);
  r = store_->GetRun(ids[0]);
  EXPECT_EQ((*r)->command, "make -j8 all");
  EXPECT_EQ((*r)->exitStatus, 0);
  EXPECT_EQ((*r)->signal, "");
  EXPECT_EQ((*r)->durationNs, 1500000000);
  EXPECT_TRUE((*r)->certVerified);
  // Run 6 was told no outcome. Its exit status must be absent and not 0, or it would look the same
  // as run 0, which did exit with 0.
  r = store_->GetRun(ids[6]);
  EXPECT_FALSE((*r)->exitStatus.has_value());
  EXPECT_EQ((*r)->command, "");
  // Machines and listings carry the outcome too.
  auto machines = store_->Machines(tag_, 10);
  ASSERT_TRUE(machines.ok()) << machines.error().message();
  ASSERT_EQ(machines->size(), 1u);
  // The count covers all of the machine's runs, failed or not; `latest` is the one begun last.
  EXPECT_EQ((*machines)[0].runs, static_cast<int64_t>(ids.size()));
  EXPECT_EQ((*machines)[0].latest.id, ids.back());

  // An unknown run is an error here, unlike in GetRun, as otherwise the outcome would be lost
  // without a word.
  auto e = store_->SetOutcome(ids.back() + 1000000, {"x", 0, "", 0});
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message().find("set outcome: no run "), std::string::npos) << e.error().message();
}

// The schema as the previous release left it, run and lines included.
constexpr const char* kOldSqlite =
    "CREATE TABLE runs (id INTEGER PRIMARY KEY, certname BLOB NOT NULL, peer TEXT NOT NULL,"
    "  tls INTEGER NOT NULL, started_ns INTEGER NOT NULL, ended_ns INTEGER,"
    "  ending TEXT NOT NULL DEFAULT 'running', lines INTEGER NOT NULL DEFAULT 0,"
    "  bytes INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX runs_by_cert ON runs (certname, id);"
    "CREATE INDEX runs_by_end ON runs (ended_ns);"
    "CREATE TABLE lines (run_id INTEGER NOT NULL, seq INTEGER NOT NULL, client_ts INTEGER NOT NULL,"
    "  received_ns INTEGER NOT NULL, pipe BLOB NOT NULL, text BLOB NOT NULL, echo_form INTEGER NOT NULL,"
    "  PRIMARY KEY (run_id, seq)) WITHOUT ROWID;"
    "CREATE TABLE schema_version (version INTEGER NOT NULL);"
    "INSERT INTO schema_version VALUES (1);"
    "INSERT INTO runs VALUES (7, x'776562303100', 'ipv4:127.0.0.1:1', 1, 1000, 1714564800000000100,"
    "  'answered', 3, 30);"
    "INSERT INTO lines VALUES (7, 1, 11, 2000, x'7374646f7574', x'6f6e65', 1),"
    "  (7, 2, 12, 1714564800000000000, x'7374646f7574', x'74776f', 1),"
    "  (7, 3, 13, 1714564800000000001, x'737464657272', x'00ff', 0);";
// Holds the same run 7 and the same three lines as the SQLite schema above, so that one set of
// checks serves both. The doubled backslash reaches the server as a single one, which with the x
// starts PostgreSQL's hex form for bytea.
constexpr const char* kOldPostgres =
    "CREATE TABLE runs (id bigserial PRIMARY KEY, certname bytea NOT NULL, peer text NOT NULL,"
    "  tls boolean NOT NULL, started_ns bigint NOT NULL, ended_ns bigint,"
    "  ending text NOT NULL DEFAULT 'running', lines bigint NOT NULL DEFAULT 0,"
    "  bytes bigint NOT NULL DEFAULT 0);"
    "CREATE INDEX runs_by_cert ON runs (certname, id);"
    "CREATE INDEX runs_by_end ON runs (ended_ns);"
    "CREATE TABLE lines (run_id bigint NOT NULL, seq bigint NOT NULL, client_ts bigint NOT NULL,"
    "  received_ns bigint NOT NULL, pipe bytea NOT NULL, text bytea NOT NULL, echo_form boolean NOT NULL,"
    "  PRIMARY KEY (run_id, seq));"
    "CREATE TABLE collectors (id bigserial PRIMARY KEY, host text NOT NULL, pid integer NOT NULL,"
    "  started timestamptz NOT NULL DEFAULT now(), lease_until timestamptz NOT NULL);"
    "ALTER TABLE runs ADD COLUMN collector_id bigint;"
    "CREATE INDEX runs_running ON runs (collector_id) WHERE ending = 'running';"
    "CREATE TABLE schema_version (version integer NOT NULL);"
    "INSERT INTO schema_version VALUES (2);"
    "INSERT INTO runs VALUES (7, '\\x776562303100', 'ipv4:127.0.0.1:1', true, 1000, 1714564800000000100,"
    "  'answered', 3, 30, NULL);"
    "INSERT INTO lines VALUES (7, 1, 11, 2000, '\\x7374646f7574', '\\x6f6e65', true),"
    "  (7, 2, 12, 1714564800000000000, '\\x7374646f7574', '\\x74776f', true),"
    "  (7, 3, 13, 1714564800000000001, '\\x737464657272', '\\x00ff', false);";

TEST_P(StoreTest, AStoreOfThePreviousSchemaKeepsItsRunsAndLines) {
  std::string spec = FreshSpec("old");
  if (GetParam() == "postgres") {
    // Run on the fresh spec, so that the old tables land in this case's own schema and not beside
    // those of the shared store.
    Sql(kOldPostgres, spec);
  } else {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(spec.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kOldSqlite, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto s = store::Open(spec);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // store_ was opened on an empty database, or on one already up to date, so equal versions mean
  // that the old store was brought all the way up.
  EXPECT_EQ(*(*s)->SchemaVersion(), *store_->SchemaVersion());
  auto run = (*s)->GetRun(7);
  ASSERT_TRUE(run.ok() && run->has_value());
  EXPECT_EQ((*run)->cert, std::string("web01\0", 6));
  EXPECT_TRUE((*run)->tls);
  EXPECT_EQ((*run)->ending, Ending::kAnswered);
  EXPECT_EQ((*run)->endNs, 1714564800000000100);
  EXPECT_EQ((*run)->lines, 3);
  // Told no outcome.
  EXPECT_EQ((*run)->command, "");
  EXPECT_FALSE((*run)->exitStatus.has_value());
  EXPECT_EQ((*run)->signal, "");
  EXPECT_EQ((*run)->durationNs, 0);
  EXPECT_FALSE((*run)->certVerified);

  // Lines of two days, in order, and one more written after.
  ASSERT_TRUE((*s)->Write({{Line{7, 4, 14, store::NowNs(), "stdout", "four", true, 10}}, {}}).ok());
  auto lines = (*s)->Lines(7, 0, 10);
  // The line written after the migration must follow the three old ones, which shows that old and
  // new rows are read as one sequence.
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  ASSERT_EQ(lines->size(), 4u);
  std::vector<std::string> texts;
  for (const Line& l : *lines) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", std::string("\0\xff", 2), "four"}));
  EXPECT_EQ((*lines)[0].receivedNs, 2000);
  EXPECT_EQ((*lines)[0].clientTime, 11u);
  EXPECT_EQ((*lines)[2].pipe, "stderr");
  EXPECT_FALSE((*lines)[2].echoForm);
  if (GetParam() == "postgres") {
    // Old lines are sorted into days by receipt: 2000 ns falls on 1970-01-01, the other two on
    // 2024-05-01 around noon UTC. ONLY counts rows in the parent table itself, which must hold
    // none, and to_regclass gives null for a table that does not exist.
    EXPECT_EQ(Sql("SELECT count(*) FROM lines_19700101", spec), "1");
    EXPECT_EQ(Sql("SELECT count(*) FROM lines_20240501", spec), "2");
    EXPECT_EQ(Sql("SELECT count(*) FROM ONLY lines", spec), "0");
    EXPECT_EQ(Sql("SELECT to_regclass('lines_before_days') IS NULL", spec), "t");
  }
}

// Runs across four days (day K at noon is 2022-01-08 12:00 UTC):
//   A: day K, ended that day;       B: days K and K+2, still running;
//   C: day K+1, ended that day;     D: K+2 at 23:00 to K+3, ends after the cutoff;
//   F: day K+2, ended that day.
// The cutoff is K+3 at 01:00. Day K+1 goes whole. Day K waits for B but has
// waited a day already: A's lines go from it one by one. Day K+2 waits for B
// and D, a day at most. What readers see is the same in every store.
TEST_P(StoreTest, RetentionDropsWholeDaysNoRunStillNeeds) {
  std::string spec = FreshSpec("days");
  auto s = store::Open(spec);
  ASSERT_TRUE(s.ok()) << s.error().message();
  store::Store& st = **s;
  // K is the midnight, UTC, that starts day 19000 since the epoch, so K plus some hours stays
  // within 2022-01-08 and K + kDay begins the next partition.
  constexpr int64_t kHour = int64_t{3600} * 1000000000, kDay = 24 * kHour, K = 19000 * kDay;
  auto begin = [&](int64_t at) { return *st.BeginRun({tag_, "ipv4:127.0.0.1:1", false, at}); };
  auto line = [](int64_t run, int64_t seq, int64_t at) {
    // The text starts with "at " in all of them, which the search after pruning looks for.
    return Line{run, seq, 1, at, "stdout", "at " + std::to_string(at), true, 10};
  };
  // Begun in the order A, B, C, F, D, so D has the largest id. The runs that remain are therefore
  // expected as D, then B.
  int64_t a = begin(K + kHour), b = begin(K + 3 * kHour), c = begin(K + kDay + kHour),
          f = begin(K + 2 * kDay + 4 * kHour), d = begin(K + 2 * kDay + 23 * kHour);
  ASSERT_TRUE(
      st.Write({{line(a, 1, K + kHour), line(a, 2, K + kHour + 1), line(b, 1, K + 3 * kHour),
                 line(c, 1, K + kDay + kHour), line(f, 1, K + 2 * kDay + 4 * kHour), line(b, 2, K + 2 * kDay + kHour),
                 line(d, 1, K + 2 * kDay + 23 * kHour), line(d, 2, K + 3 * kDay + kHour / 2)},
                {{a, Ending::kAnswered, K + 2 * kHour},
                 {c, Ending::kAnswered, K + kDay + 2 * kHour},
                 {f, Ending::kBroken, K + 2 * kDay + 5 * kHour},
                 {d, Ending::kAnswered, K + 3 * kDay + 2 * kHour}}})
          .ok());
  auto pruneAll = [&](int64_t cutoff) {
    // Prunes two at a time until a call takes fewer, the sign that nothing more is due. The cap of
    // 20 rounds turns a result that never drops into a failure instead of a hang.
    for (int i = 0; i < 20; i++) {
      auto n = st.Prune(cutoff, 2);
      ASSERT_TRUE(n.ok()) << n.error().message();
      if (*n < 2) return;
    }
    FAIL() << "pruning never ends";
  };
  auto seqs = [&](int64_t run) {
    auto lines = st.Lines(run, 0, 100);
    EXPECT_TRUE(lines.ok()) << lines.error().message();
    std::vector<int64_t> out;
    for (const Line& l : lines.ok() ? *lines : std::vector<Line>{}) out.push_back(l.seq);
    return out;
  };
  // The cutoff is one hour into day K+3. A, C and F ended before it; D ends an hour after it and B
  // has no end, so those two stay, with both lines each.
  pruneAll(K + 3 * kDay + kHour);
  using V = std::vector<int64_t>;
  struct {
    int64_t run;
    bool kept;
    V seqs;
  } want[] = {{a, false, {}}, {b, true, {1, 2}}, {c, false, {}}, {d, true, {1, 2}}, {f, false, {}}};
  for (const auto& w : want) {
    auto r = st.GetRun(w.run);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->has_value(), w.kept) << w.run;
    EXPECT_EQ(seqs(w.run), w.seqs) << w.run;
  }
  store::RunFilter mine;
  mine.cert = tag_;
  auto holding = st.ListRunsHolding(mine, "at ");
  ASSERT_TRUE(holding.ok()) << holding.error().message();
  // The lines of pruned runs may still lie in a day that waits, but a search must not bring back
  // their runs.
  V found;
  for (const auto& r : *holding) found.push_back(r.id);
  EXPECT_EQ(found, (V{d, b}));
  if (GetParam() == "postgres") {
    EXPECT_EQ(Sql("SELECT to_regclass('lines_20220109') IS NULL", spec), "t");  // K+1: dropped
    EXPECT_EQ(Sql("SELECT count(*) FROM lines_20220108", spec), "1");           // K: B's line alone
    // The three rows are one each of B, D and F. F's run is gone and Lines gives nothing for it,
    // as checked above, while its row stays until the day is dropped whole.
    EXPECT_EQ(Sql("SELECT count(*) FROM lines_20220110", spec), "3");           // K+2 waits
  }

  // B ends; once it is due, nothing holds those days any more.
  ASSERT_TRUE(st.Write({{}, {{b, Ending::kAnswered, K + 4 * kDay}}}).ok());
  // B now ends at K+4 days and D ended on K+3, both before this cutoff, so the rows that held days
  // K and K+2 back are due as well.
  pruneAll(K + 5 * kDay);
  for (int64_t run : {b, d}) {
    EXPECT_FALSE(st.GetRun(run)->has_value());
    EXPECT_TRUE(seqs(run).empty());
  }
  if (GetParam() == "postgres") {
    // pg_inherits lists the partitions of `lines`. Their names end in a date of fixed width, so
    // comparing them as text compares the days: below 20220113 means K+4 or earlier.
    EXPECT_EQ(Sql("SELECT count(*) FROM pg_inherits WHERE inhparent = 'lines'::regclass"
                  " AND inhrelid::regclass::text < 'lines_20220113'",
                  spec),
              "0");
  }
}

// A collector whose clock lags by more than the retention writes into a day
// that retention dropped since this store added it: the day comes back.
TEST_P(StoreTest, ALineOfADayDroppedMeanwhileIsStillStored) {
  std::string spec = FreshSpec("lag");
  // Two stores on one database. The writer adds the partition for day K and the pruner drops it,
  // so nothing inside the writer tells it that the day is gone.
  auto writer = store::Open(spec), pruner = store::Open(spec);
  ASSERT_TRUE(writer.ok() && pruner.ok());
  constexpr int64_t kDay = int64_t{86400} * 1000000000, K = 19000 * kDay;
  int64_t first = *(*writer)->BeginRun({tag_, "ipv4:127.0.0.1:1", false, K});
  ASSERT_TRUE((*writer)
                  ->Write({{Line{first, 1, 1, K + 1, "stdout", "one", true, 3}}, {{first, Ending::kAnswered, K + 2}}})
                  .ok());
  // The one run ended at K + 2 ns, long before this cutoff, and no other run has lines on that
  // day, so in PostgreSQL the whole day can go.
  auto n = (*pruner)->Prune(K + 2 * kDay, 100);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_FALSE((*writer)->GetRun(first)->has_value());
  int64_t late = *(*writer)->BeginRun({tag_, "ipv4:127.0.0.1:1", false, K});
  // Writes into the same day K again. The writer has added that day once already, so it must not
  // rely on that and fail; the line has to be stored as if the day were new.
  auto e = (*writer)->Write({{Line{late, 1, 1, K + 5, "stdout", "late", true, 4}}, {}});
  ASSERT_TRUE(e.ok()) << e.error().message();
  auto lines = (*writer)->Lines(late, 0, 10);
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].text, "late");
}

// Collectors starting at once all add the day's partition: none fails.
TEST_P(StoreTest, CollectorsAddingTheSameDayAtOnceAllWrite) {
  std::string spec = FreshSpec("race");
  constexpr int kStores = 4;
  // One store per thread, each with its own connection, standing in for separate collectors.
  std::vector<std::unique_ptr<store::Store>> stores;
  for (int i = 0; i < kStores; i++) {
    auto s = store::Open(spec);
    ASSERT_TRUE(s.ok()) << s.error().message();
    stores.push_back(std::move(*s));
  }
  std::latch go(kStores);
  // Each thread writes to its own element alone, so no lock is needed; the results are read after
  // the joins.
  std::vector<sys::Status> got(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; i++)
    threads.emplace_back([&, i] {
      // The run is begun before the latch, so that the writes alone race. A thread whose BeginRun
      // failed still arrives, since otherwise the others would wait for it for ever.
      auto run = stores[i]->BeginRun({tag_, "ipv4:127.0.0.1:1", false, 1000});
      go.arrive_and_wait();
      // The lines are all received at 2001 ns, so the writers want the same day's partition at the
      // same moment. Their run ids differ, so the rows themselves do not collide.
      got[i] = run.ok() ? stores[i]->Write({{L(*run, 1, "x")}, {}}) : sys::Status(run.error());
    });
  for (auto& t : threads) t.join();
  for (const auto& e : got) EXPECT_TRUE(e.ok()) << e.error().message();
}

// Jobs. Each case has a store of its own: the late sweep, the counts and
// retention reach every job of the store.
constexpr int64_t kS = 1000000000;
// A base time in nanoseconds. The cases give times as offsets from it in units of kS.
constexpr int64_t kT = int64_t{1700000000} * kS;

// Adds a second store, empty and seen by this case alone, next to the shared one of StoreTest. The
// helpers below work on jobs_, not on store_, so that counts and claims see no jobs of other
// cases.
class JobsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip in the base SetUp returns from that function only, so it has to be asked about here
    // before the database is used.
    if (IsSkipped()) return;
    jobsSpec_ = FreshSpec("jobs");
    auto s = store::Open(jobsSpec_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    jobs_ = std::move(*s);
  }
  void TearDown() override {
    // Closed first, because the base TearDown drops the schema or deletes the directory that this
    // store lives in.
    jobs_.reset();
    StoreTest::TearDown();
  }

  // A run of `cert` started at `startNs`, placed in `job` (empty: named by
  // its command).
  int64_t Start(const std::string& cert, const std::string& job, int64_t startNs, const std::string& command = "cmd") {
    auto id = jobs_->BeginRun({cert, "ipv4:127.0.0.1:1", false, startNs});
    EXPECT_TRUE(id.ok()) << id.error().message();
    if (!id.ok()) return 0;
    auto e = jobs_->SetJob(*id, {job, command});
    EXPECT_TRUE(e.ok()) << e.error().message();
    return *id;
  }
  void End(int64_t run, int64_t endNs, Ending ending = Ending::kAnswered) {
    // Carries no hold, so the end applies also after the run was resumed and its attach count has
    // grown.
    auto e = jobs_->Write({{}, {{run, ending, endNs}}});
    EXPECT_TRUE(e.ok()) << e.error().message();
  }
  void Exit(int64_t run, int status) {
    // Leaves the outcome's job name empty: the runs it is used on were placed by Start already.
    // Calling it again for a run replaces the earlier status.
    store::Outcome o;
    o.command = "cmd";
    o.exitStatus = status;
    auto e = jobs_->SetOutcome(run, o);
    EXPECT_TRUE(e.ok()) << e.error().message();
  }
  // Runs of one job started every `periodNs` from `firstNs`, each ended a
  // second later with exit status 0; the last run's id.
  int64_t Every(const std::string& cert, const std::string& job, int64_t firstNs, int64_t periodNs, int n) {
    int64_t run = 0;
    // With a first start at 0, a period of 60 s and n = 4, the starts are at 0, 60, 120 and 180 s
    // and the last end at 181 s.
    for (int i = 0; i < n; i++) {
      run = Start(cert, job, firstNs + i * periodNs);
      End(run, firstNs + i * periodNs + kS);
      Exit(run, 0);
    }
    return run;
  }
  std::vector<store::Job> List(store::JobFilter f) {
    auto got = jobs_->ListJobs(f);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : std::vector<store::Job>();
  }
  store::Job One(const std::string& cert, int64_t nowNs) {
    store::JobFilter f;
    f.cert = cert;
    // The time is part of the question: whether a job is ok, late or gone is worked out for nowNs,
    // so a case can ask about one job at several moments without waiting.
    f.nowNs = nowNs;
    auto got = List(f);
    EXPECT_EQ(got.size(), 1u) << cert;
    return got.empty() ? store::Job() : got.front();
  }
  std::vector<std::string> Claimed(int64_t nowNs) {
    // Claiming changes the store: a job returned here is marked as handed out and is not returned
    // again until it has a newer start. The order of the calls in a case therefore matters.
    auto got = jobs_->ClaimLateJobs(nowNs, 10);
    EXPECT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> out;
    if (got.ok())
      for (const auto& j : *got) out.push_back(j.cert + "/" + j.name);
    return out;
  }

  std::string jobsSpec_;
  std::unique_ptr<store::Store> jobs_;
};

TEST_P(JobsTest, ARunJoinsItsJobOnceAndTheJobLearnsItsCadence) {
  int64_t last = Every("web01", "backup", kT, 60 * kS, 4);
  auto run = jobs_->GetRun(last);
  ASSERT_TRUE(run.ok() && run->has_value());
  EXPECT_EQ((*run)->job, "backup");
  EXPECT_EQ((*run)->command, "cmd");

  // Placed already: it stays where it is.
  ASSERT_TRUE(jobs_->SetJob(last, {"other", "other"}).ok());
  EXPECT_EQ((*jobs_->GetRun(last))->job, "backup");
  // A second placing is accepted and changes nothing, but placing a run that does not exist is an
  // error.
  EXPECT_FALSE(jobs_->SetJob(last + 1000, {"x", "x"}).ok());

  store::Job j = One("web01", kT + 200 * kS);
  EXPECT_EQ(j.name, "backup");
  EXPECT_EQ(j.state, store::JobState::kOk);
  EXPECT_EQ(j.runs, 4);
  EXPECT_EQ(j.lastRun, last);
  EXPECT_EQ(j.lastStartNs, kT + 180 * kS);
  EXPECT_EQ(j.periodNs, 60 * kS);
  EXPECT_FALSE(j.periodSet);
  // The last start at 180 s, plus the learned period of 60 s, plus a quarter of that as tolerance:
  // due at 255 s. Asked about at 200 s, the job is still ok.
  EXPECT_EQ(j.dueNs, kT + (180 + 60 + 15) * kS);
  // One mark for each ended run, an o for one that went well.
  EXPECT_EQ(j.marks, "oooo");
  EXPECT_EQ(j.lastOkRun, last);
  // The time of the last success is the run's end, 181 s, not its start.
  EXPECT_EQ(j.lastOkNs, kT + 181 * kS);
  EXPECT_EQ(j.lastFailRun, 0);

  // No job name: the command is the name; the run's command is told here
  // until its outcome says otherwise.
  int64_t bare = Start("web02", "", kT, "make all");
  EXPECT_EQ((*jobs_->GetRun(bare))->job, "make all");
  EXPECT_EQ((*jobs_->GetRun(bare))->command, "make all");
  store::RunFilter web02;
  web02.cert = "web02";
  auto listed = jobs_->ListRuns(web02);
  ASSERT_TRUE(listed.ok() && listed->size() == 1);
  EXPECT_EQ(listed->front().job, "make all");
  // The run has no end, so its job is running; a single start gives no interval to learn from, so
  // the period stays 0.
  EXPECT_EQ(One("web02", kT).state, store::JobState::kRunning);
  EXPECT_EQ(One("web02", kT).periodNs, 0);
}

TEST_P(JobsTest, EachRunLeavesOneMarkWhateverTheOrderOfItsEndAndOutcome) {
  int64_t run = Start("web01", "deploy", kT);
  EXPECT_EQ(One("web01", kT).state, store::JobState::kRunning);
  // Detached is no end: it may be resumed.
  End(run, kT + kS, Ending::kDetached);
  // A detached run still counts as running and leaves no mark, because a mark stands for an end.
  EXPECT_EQ(One("web01", kT).state, store::JobState::kRunning);
  EXPECT_EQ(One("web01", kT).marks, "");
  auto resumed = jobs_->ResumeRun(run, "web01");
  ASSERT_TRUE(resumed.ok());
  // Ended answered, then its command tells of exit status 3.
  End(run, kT + 2 * kS);
  // An answered run counts as ok as long as no exit status is told.
  EXPECT_EQ(One("web01", kT).state, store::JobState::kOk);
  EXPECT_EQ(One("web01", kT).marks, "o");
  Exit(run, 3);
  // The outcome turned the mark of the same run from o to f instead of adding a second one. The
  // last success goes back to none, as this was the only run that had counted as one.
  store::Job j = One("web01", kT);
  EXPECT_EQ(j.state, store::JobState::kFailed);
  EXPECT_EQ(j.marks, "f");
  EXPECT_EQ(j.lastFailRun, run);
  EXPECT_EQ(j.lastFailNs, kT + 2 * kS);
  EXPECT_EQ(j.lastOkRun, 0);

  // Interrupted (an end, and a failure), then resumed: running again with
  // no mark for it, until its own end.
  int64_t next = Start("web01", "deploy", kT + 10 * kS);
  End(next, kT + 11 * kS, Ending::kDetached);
  // The run was detached at 11 s, before the cutoff of 20 s, so it is interrupted, which counts as
  // a failed end and gives the second f.
  auto gone = jobs_->InterruptDetached(kT + 20 * kS);
  ASSERT_TRUE(gone.ok() && gone->size() == 1);
  EXPECT_EQ(gone->front().job, "deploy");
  EXPECT_EQ(One("web01", kT).marks, "ff");
  ASSERT_TRUE(jobs_->ResumeRun(next, "web01").ok());
  EXPECT_EQ(One("web01", kT).state, store::JobState::kRunning);
  // Resuming takes back the mark that the interruption left; without that the run would have two
  // marks once it really ends.
  EXPECT_EQ(One("web01", kT).marks, "f");
  End(next, kT + 30 * kS);
  Exit(next, 0);
  j = One("web01", kT);
  EXPECT_EQ(j.state, store::JobState::kOk);
  // Marks are newest first: the o is the resumed run and the f the first one. The job still counts
  // 2 runs, since a resume begins no new run.
  EXPECT_EQ(j.marks, "of");
  EXPECT_EQ(j.lastOkRun, next);
  EXPECT_EQ(j.runs, 2);

  // A client whose StartRun never came through names the job with its
  // outcome.
  auto unplaced = jobs_->BeginRun({"web02", "ipv4:127.0.0.1:1", false, kT});
  ASSERT_TRUE(unplaced.ok());
  // Ended while it belongs to no job, so at this point there is no job to mark.
  End(*unplaced, kT + kS);
  store::Outcome o;
  o.command = "true";
  o.exitStatus = 1;
  // Names the job at last. The placing must catch up with the end written before and with the exit
  // status in the same outcome, so that the job shows its f at once.
  o.job = "nightly";
  ASSERT_TRUE(jobs_->SetOutcome(*unplaced, o).ok());
  j = One("web02", kT);
  EXPECT_EQ(j.name, "nightly");
  EXPECT_EQ(j.state, store::JobState::kFailed);
  EXPECT_EQ(j.marks, "f");
}

TEST_P(JobsTest, AJobThatStopsIsLateThenGoneAndEachLatenessIsClaimedOnce) {
  // Every 2 s, with a little jitter.
  const int64_t starts[] = {kT, kT + 2100 * kS / 1000, kT + 3950 * kS / 1000, kT + 6000 * kS / 1000};
  int64_t last = 0;
  for (int64_t s : starts) {
    // The gaps are 2.1, 1.85 and 2.05 s. The runs end after 0.1 s and are told no outcome, which
    // counts as ok.
    last = Start("web01", "tick", s);
    End(last, s + kS / 10);
  }
  const int64_t lastStart = starts[3];
  store::Job j = One("web01", lastStart);
  // Checked as a range and not as an exact time, because the period learned from uneven gaps is
  // not a round number.
  ASSERT_GT(j.dueNs, lastStart + 2 * kS);
  EXPECT_LT(j.dueNs, lastStart + 5 * kS) << "late within two periods and the tolerance";
  // The bound is exact: one nanosecond before dueNs the job is still ok and cannot be claimed, and
  // at dueNs itself it is late.
  EXPECT_EQ(One("web01", j.dueNs - 1).state, store::JobState::kOk);
  EXPECT_TRUE(Claimed(j.dueNs - 1).empty());
  EXPECT_EQ(One("web01", j.dueNs).state, store::JobState::kLate);
  auto counts = jobs_->CountJobs(j.dueNs);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->late, 1);
  EXPECT_EQ(counts->ok, 0);

  // The first claim hands the lateness out; a second later the job is still late, but it has been
  // handed out for its latest start already.
  EXPECT_EQ(Claimed(j.dueNs), std::vector<std::string>{"web01/tick"});
  EXPECT_TRUE(Claimed(j.dueNs + kS).empty()) << "claimed twice";
  // Gone once overdue by kGonePeriods periods; never claimed as such.
  const int64_t goneAt = j.dueNs + store::kGonePeriods * j.periodNs;
  // Gone begins, like late, at the exact nanosecond, and from then on the job is counted as gone
  // and no longer as late.
  EXPECT_EQ(One("web01", goneAt - 1).state, store::JobState::kLate);
  EXPECT_EQ(One("web01", goneAt).state, store::JobState::kGone);
  counts = jobs_->CountJobs(goneAt);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->gone, 1);
  EXPECT_EQ(counts->late, 0);

  // Started again: claimable again once late again.
  int64_t again = Start("web01", "tick", lastStart + 8 * kS);
  End(again, lastStart + 8 * kS + kS / 10);
  // This start comes 8 s after the one before, about four periods. The learned period must stay
  // within 0.1 s of 2 s, or one outage would put off the next alarm.
  j = One("web01", lastStart + 8 * kS);
  EXPECT_EQ(j.state, store::JobState::kOk);
  EXPECT_NEAR(static_cast<double>(j.periodNs), 2.0 * kS, 0.1 * kS) << "missed runs do not spoil the period";
  EXPECT_TRUE(Claimed(j.dueNs - 1).empty());
  // The new start makes the job claimable once more, and again a single time.
  EXPECT_EQ(Claimed(j.dueNs), std::vector<std::string>{"web01/tick"});
  EXPECT_TRUE(Claimed(j.dueNs).empty());

  // A running job is never late.
  Start("web01", "tick", lastStart + 10 * kS);
  EXPECT_EQ(One("web01", lastStart + 100 * kS).state, store::JobState::kRunning);
}

TEST_P(JobsTest, CollectorsClaimingAtOnceGetEachLatenessOnce) {
  constexpr int kJobs = 12;
  // Job i starts four times from kT + i s, 10 s apart, so it is due at 42.5 + i s. The last of the
  // twelve is due at 53.5 s, so all are late at 100 s.
  for (int i = 0; i < kJobs; i++) Every("web" + std::to_string(i), "tick", kT + i * kS, 10 * kS, 4);
  const int64_t late = kT + 100 * kS;
  constexpr int kCollectors = 3;
  std::vector<std::unique_ptr<store::Store>> stores;
  for (int i = 0; i < kCollectors; i++) {
    auto s = store::Open(jobsSpec_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    stores.push_back(std::move(*s));
  }
  std::latch go(kCollectors);
  std::vector<std::vector<std::string>> got(kCollectors);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCollectors; i++)
    threads.emplace_back([&, i] {
      // Waits for the others, so that the stores claim at the same time. Taking two of the twelve
      // jobs per call makes the claims of the three threads interleave.
      go.arrive_and_wait();
      for (;;) {
        auto claimed = stores[i]->ClaimLateJobs(late, 2);
        EXPECT_TRUE(claimed.ok()) << claimed.error().message();
        // An empty claim means that nothing is left to hand out, which ends the thread.
        if (!claimed.ok() || claimed->empty()) return;
        for (const auto& j : *claimed) got[i].push_back(j.cert);
      }
    });
  for (auto& t : threads) t.join();
  std::vector<std::string> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kJobs));
  // std::unique finds neighbours alone, hence the sort before it. Twelve names without a repeat
  // mean that no lateness was handed out twice and none was missed.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end()) << "a lateness claimed twice";
}

TEST_P(JobsTest, MutedJobsAreLeftAloneAndAPeriodSetByHandWins) {
  Every("web01", "sync", kT, 10 * kS, 4);  // due at kT + 42.5 s
  const int64_t late = kT + 50 * kS;
  ASSERT_EQ(One("web01", late).state, store::JobState::kLate);

  store::JobRule mute;
  mute.muted = true;
  ASSERT_TRUE(jobs_->SetJobRule("web01", "sync", mute).ok());
  // Muting takes the due time away, so the job falls back to the state of its last run and the
  // late sweep passes it by.
  store::Job j = One("web01", late);
  EXPECT_TRUE(j.muted);
  EXPECT_EQ(j.dueNs, 0);
  EXPECT_EQ(j.state, store::JobState::kOk);
  EXPECT_TRUE(Claimed(late).empty());
  mute.muted = false;
  ASSERT_TRUE(jobs_->SetJobRule("web01", "sync", mute).ok());
  // Unmuting brings the due time back from the starts that were kept, so the job is late again
  // without a new start.
  EXPECT_EQ(One("web01", late).state, store::JobState::kLate);

  store::JobRule hourly;
  hourly.periodNs = 3600 * kS;
  ASSERT_TRUE(jobs_->SetJobRule("web01", "sync", hourly).ok());
  j = One("web01", late);
  EXPECT_TRUE(j.periodSet);
  EXPECT_EQ(j.periodNs, 3600 * kS);
  // The last start at 30 s, plus the set period of 3600 s, plus a quarter of it, 900 s. The
  // tolerance follows the period in force, not the learned one.
  EXPECT_EQ(j.dueNs, kT + 30 * kS + 3600 * kS + 900 * kS);
  EXPECT_EQ(j.state, store::JobState::kOk);
  // Kept as new starts come: the hand-set period wins over the learned one.
  Every("web01", "sync", kT + 40 * kS, 10 * kS, 1);
  EXPECT_EQ(One("web01", late).periodNs, 3600 * kS);

  // A period of 0 gives up the one set by hand. The learned 10 s come back, and the start added in
  // the meantime counts: due at 40 + 10 + 2.5 = 52.5 s, just after `late`.
  hourly.periodNs = 0;
  ASSERT_TRUE(jobs_->SetJobRule("web01", "sync", hourly).ok());
  j = One("web01", late);
  EXPECT_FALSE(j.periodSet);
  EXPECT_EQ(j.periodNs, 10 * kS);
  EXPECT_EQ(j.dueNs, kT + 40 * kS + 10 * kS + 10 * kS / 4);

  auto e = jobs_->SetJobRule("web01", "nosuch", hourly);
  ASSERT_FALSE(e.ok());
  // The error has to name the job that was not found.
  EXPECT_NE(e.error().message().find("nosuch"), std::string::npos) << e.error().message();
}

TEST_P(JobsTest, ListedFailedAndLateFirstThenRunningOkAndGone) {
  const int64_t now = kT + 1000 * kS;
  int64_t failed = Every("web1", "alpha", now - 40 * kS, 10 * kS, 4);  // due now + 2.5 s
  // Replaces the exit status 0 that Every told for the last run, which makes the job failed.
  Exit(failed, 1);
  Every("web2", "beta", now - 100 * kS, 20 * kS, 4);     // due now - 15 s: late
  Start("db1", "gamma", now - 5 * kS);                   // running
  Every("db2", "delta", now - 50 * kS, 10 * kS, 1);      // one start: never late
  Every("web3", "Epsilon", now - 900 * kS, 10 * kS, 4);  // gone at now - 757.5 s

  // Turns a listing into "name:state" strings in the order given, with the time set to the one
  // moment for which the jobs above were laid out.
  auto names = [&](store::JobFilter f) {
    f.nowNs = now;
    std::vector<std::string> out;
    for (const auto& j : List(f)) out.push_back(j.name + ":" + std::string(store::JobStateName(j.state)));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names({}), (V{"alpha:failed", "beta:late", "gamma:running", "delta:ok", "Epsilon:gone"}));
  store::JobFilter f;
  // The certname filter matches a part of the name, so "web" finds web1, web2 and web3.
  f.cert = "web";
  EXPECT_EQ(names(f), (V{"alpha:failed", "beta:late", "Epsilon:gone"}));
  f = {};
  // The text is matched without regard to ASCII case, against the job name here and against the
  // certname for "DB" below.
  f.text = "EPS";
  EXPECT_EQ(names(f), (V{"Epsilon:gone"}));
  f.text = "DB";
  EXPECT_EQ(names(f), (V{"gamma:running", "delta:ok"}));
  for (auto [state, want] :
       {std::pair{store::JobState::kFailed, V{"alpha:failed"}}, std::pair{store::JobState::kLate, V{"beta:late"}},
        std::pair{store::JobState::kRunning, V{"gamma:running"}}, std::pair{store::JobState::kOk, V{"delta:ok"}},
        std::pair{store::JobState::kGone, V{"Epsilon:gone"}}}) {
    f = {};
    f.state = state;
    EXPECT_EQ(names(f), want) << store::JobStateName(state);
  }
  f = {};
  // The limit applies after the ordering, so what remains are the jobs that need attention first.
  f.limit = 2;
  EXPECT_EQ(names(f), (V{"alpha:failed", "beta:late"}));
  // A failed job overdue is late, and listed once.
  f = {};
  // alpha was due at 2.5 s past `now`, so by 3 s it is overdue. Late then takes precedence over
  // failed, and the total of 5 shows that it is not listed under both.
  f.nowNs = now + 3 * kS;
  auto got = List(f);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].name, "alpha");
  EXPECT_EQ(got[0].state, store::JobState::kLate);

  auto counts = jobs_->CountJobs(now);
  ASSERT_TRUE(counts.ok());
  // One job in each state: the counts must agree with the states that the listing gave at the same
  // time.
  EXPECT_EQ(std::vector<int64_t>({counts->failed, counts->late, counts->running, counts->ok, counts->gone}),
            std::vector<int64_t>({1, 1, 1, 1, 1}));
}

TEST_P(JobsTest, PruningTakesAJobWithItsLastRun) {
  int64_t x1 = Start("web1", "x", kT);
  End(x1, kT + kS);
  int64_t x2 = Start("web1", "x", kT + 10 * kS);
  End(x2, kT + 11 * kS);
  int64_t y1 = Start("web2", "y", kT + 5 * kS);
  End(y1, kT + 6 * kS);
  int64_t y2 = Start("web2", "y", kT + 100 * kS);
  End(y2, kT + 101 * kS);
  auto n = jobs_->Prune(kT + 50 * kS, 100);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The runs x1, x2 and y1 ended before 50 s, y2 at 101 s. Job x loses its last run and goes with
  // it, while y stays with y2 and its run count drops from 2 to 1.
  EXPECT_EQ(*n, 3);
  store::JobFilter f;
  f.nowNs = kT + 200 * kS;
  auto left = List(f);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "y");
  EXPECT_EQ(left[0].runs, 1);
  EXPECT_EQ(left[0].lastRun, y2);
}

// Named by backend ("Stores/StoreTest.X/postgres"), so that a filter can
// pick one.
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });
// JobsTest needs its own instantiation although it derives from StoreTest: gtest goes by the
// suite's name, and without this line its cases would not run.
INSTANTIATE_TEST_SUITE_P(Stores, JobsTest, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(RunFailed, ByEndingAndOutcome) {
  store::Outcome ok, exit3, killed;
  ok.exitStatus = 0;
  exit3.exitStatus = 3;
  // A signal with no exit status, the form an outcome has when the command was killed.
  killed.signal = "killed";
  struct Case {
    Ending ending;
    std::optional<store::Outcome> outcome;
    bool failed;
  } cases[] = {
      {Ending::kAnswered, std::nullopt, false},
      {Ending::kAnswered, ok, false},
      {Ending::kAnswered, exit3, true},
      {Ending::kAnswered, killed, true},
      {Ending::kBroken, ok, true},
      {Ending::kCancelled, std::nullopt, true},
      {Ending::kInterrupted, std::nullopt, true},
      {Ending::kRunning, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::Failed(c.ending, c.outcome), c.failed) << store::EndingName(c.ending);
    // A stored run tells the same from its columns.
    store::Run r;
    // Copies the row into a Run, the way a stored run carries it, to hold both forms of Failed to
    // the same answers. Without an outcome the fields keep their defaults, which count as not
    // told.
    r.ending = c.ending;
    if (c.outcome) {
      r.exitStatus = c.outcome->exitStatus;
      r.signal = c.outcome->signal;
    }
    EXPECT_EQ(store::Failed(r), c.failed) << store::EndingName(c.ending);
  }
}

TEST(SqliteStore, RefusesASchemaNewerThanItKnowsAndUnusablePaths) {
  char tmpl[] = "/tmp/morvix-store-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  std::string path = (dir / "runs.db").string();
  // The returned store is a temporary, so it is closed again by the end of this statement and the
  // file can be changed directly below.
  ASSERT_TRUE(store::Open(path).ok());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_version VALUES (999)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto s = store::Open(path);
  // Opening must refuse instead of working on a layout it does not know, and the message must name
  // the version it found.
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("schema version 999 is newer than this program knows"), std::string::npos)
      << s.error().message();

  s = store::Open((dir / "missing" / "runs.db").string());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + (dir / "missing" / "runs.db").string() + ": no such file or directory");

  // Made for the collector's user alone (and its group), with its log files.
  ASSERT_TRUE(store::Open((dir / "fresh.db").string()).ok());
  for (const char* name : {"fresh.db", "fresh.db-wal", "fresh.db-shm"}) {
    // SQLite deletes the -wal and -shm files when the last connection closes cleanly, so they may
    // be absent by now; those that do exist must be closed to other users too.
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
  // Without the variable this is an ordinary run of the test binary, in which this case has
  // nothing to do.
  const char* path = std::getenv("MORVIX_TEST_SQLITE_PEER");
  if (!path) GTEST_SKIP() << "run by SqliteStore.AnotherProcessNeverTakesTheLogAway";
  sqlite3* db = nullptr;
  // Opened without SQLITE_OPEN_CREATE, so a wrong path fails here instead of making a new, empty
  // file.
  ASSERT_EQ(sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // sqlite3_open does not read the file yet; it takes a query to make the connection use the
  // database and its log.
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
  // Remembers the log's inode. The path alone would not show that the log had been deleted and a
  // new one made in its place.
  struct stat before;
  ASSERT_EQ(::stat((path + "-wal").c_str(), &before), 0);

  // The peer has to be a process of its own: POSIX file locks belong to a process, so another
  // connection in this one would not be held off by them as a stranger is.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set in the child alone, after the fork, so PeerProcess stays skipped in the parent's own
    // run.
    setenv("MORVIX_TEST_SQLITE_PEER", path.c_str(), 1);
    // Starts this same binary with just the one test selected. execl returns only when it failed;
    // _exit then leaves without running the parent's exit handlers or flushing its buffers, and
    // 127 makes the check on the exit status below fail.
    execl("/proc/self/exe", "store_test", "--gtest_filter=SqliteStore.PeerProcess", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  struct stat after;
  ASSERT_EQ(::stat((path + "-wal").c_str(), &after), 0) << "the write-ahead log was removed";
  // The same inode means that the open stores still write to the file that new connections find
  // under this path. Had it been replaced, commits would go to a deleted file.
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

// A measure, not a test (run by bench/jobs_bench.py): the jobs page against
// the runs page over the SQLite store that MORVIX_JOBS_BENCH_DB names,
// MORVIX_JOBS_BENCH_TIMES times each; prints the medians in milliseconds.
TEST(JobsBench, DISABLED_ListJobsAgainstListRuns) {
  // The DISABLED_ prefix keeps gtest from running this unless disabled tests are asked for, and
  // even then it needs a database to measure.
  const char* path = std::getenv("MORVIX_JOBS_BENCH_DB");
  if (!path) GTEST_SKIP() << "MORVIX_JOBS_BENCH_DB is not set";
  const char* times = std::getenv("MORVIX_JOBS_BENCH_TIMES");
  // At least 1, as atoi gives 0 for text that is no number and the median of no samples would read
  // past the end of an empty vector.
  const int n = times ? std::max(1, std::atoi(times)) : 20;
  auto s = store::Open(path);
  ASSERT_TRUE(s.ok()) << s.error().message();
  const int64_t now = store::NowNs();
  // Times n calls of `op`, which returns how many rows it got. The count is printed for the first
  // round only, outside the measured time, and steady_clock keeps a change of the system clock out
  // of the figures.
  auto median = [&](const char* name, auto op) {
    std::vector<double> ms;
    for (int i = 0; i < n; i++) {
      auto t0 = std::chrono::steady_clock::now();
      size_t got = op();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (i == 0) std::printf("rows %s %zu\n", name, got);
    }
    std::sort(ms.begin(), ms.end());
    // For an even n this takes the upper of the two middle values: the 11th of 20.
    std::printf("median %s %.3f\n", name, ms[ms.size() / 2]);
  };
  auto jobs = [&](store::JobFilter f) {
    // One `now` is used for all the queries, so that the job states do not shift between rounds.
    f.nowNs = now;
    auto got = (*s)->ListJobs(f);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? got->size() : 0;
  };
  median("ListRuns", [&] {
    auto got = (*s)->ListRuns({});
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? got->size() : 0;
  });
  median("ListJobs", [&] { return jobs({}); });
  store::JobFilter f;
  f.state = store::JobState::kOk;
  median("ListJobs-ok", [&] { return jobs(f); });
  f.state = store::JobState::kGone;
  median("ListJobs-gone", [&] { return jobs(f); });
  f = {};
  f.cert = "host00042.";
  median("ListJobs-cert", [&] { return jobs(f); });
  median("CountJobs", [&] {
    auto got = (*s)->CountJobs(now);
    EXPECT_TRUE(got.ok()) << got.error().message();
    // Static, so it outlives the single call: the counts are printed after the first success and
    // not again in later rounds.
    static bool told = false;
    if (got.ok() && !std::exchange(told, true))
      std::printf("counts failed %lld late %lld running %lld ok %lld gone %lld\n", static_cast<long long>(got->failed),
                  static_cast<long long>(got->late), static_cast<long long>(got->running),
                  static_cast<long long>(got->ok), static_cast<long long>(got->gone));
    // There are no rows to count here, so a fixed 1 stands in for what `median` expects.
    return size_t{1};
  });
}
