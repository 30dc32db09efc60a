#include "store/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/columns.h"
#include "store/job_rows.h"
#include "store/jobs_query.h"
#include "store/migrate.h"
#include "store/pg_schema.h"
#include "store/pg_wire.h"
#include "store/row.h"
#include "store/run_query.h"

namespace store {

namespace {

using pg::Params;
using pg::Result;
using pg::ResultRow;

// Reconnecting after a failed attempt: at first soon, then less and less often.
constexpr std::chrono::steady_clock::duration kFirstBackoff = std::chrono::milliseconds(100);
constexpr std::chrono::steady_clock::duration kMaxBackoff = std::chrono::seconds(5);

// Adds the query's parameters, typed as it has them.
void AddParams(Params& p, const std::vector<SqlParam>& params) {
  for (const SqlParam& v : params) {
    switch (v.kind) {
      case SqlParam::Kind::kInt: p.Int(v.number); break;
      case SqlParam::Kind::kBytes: p.Bytes(v.bytes); break;
      case SqlParam::Kind::kText: p.Text(v.bytes); break;
    }
  }
}

class PostgresStore;

// The jobs code's statements, on the store's connection, under its lock.
class PgJobDb final : public JobDb {
 public:
  explicit PgJobDb(PostgresStore& s) : s_(s) {}
  sys::Status Query(std::string_view what, const std::string& sql, const std::vector<SqlParam>& params,
                    const std::function<void(const Row&)>& row) override;
  bool Postgres() const override { return true; }

 private:
  PostgresStore& s_;
};

class PostgresStore final : public Store {
 public:
  PostgresStore(std::string url, PGconn* c) : url_(std::move(url)), c_(c), jobs_(*this) {}
  ~PostgresStore() override {
    // A collector stopping gives its lease up: it has ended its runs, and
    // any it has not are closed by the others at once.
    if (collector_ && c_ && PQstatus(c_) == CONNECTION_OK)
      Result r(query(Params().Int(collector_), "DELETE FROM collectors WHERE id = $1"));
    PQfinish(c_);
  }

  // Why `r` failed: the server's text, else the connection's, never empty.
  std::string reason(const Result& r) {
    std::string e = pg::OneLine(r.error());
    if (e.empty() && c_) e = pg::OneLine(PQerrorMessage(c_));
    if (e.empty()) e = dropped_;
    if (e.empty()) e = "the connection to the database was lost";
    return e;
  }
  sys::Error err(std::string_view what, const Result& r) { return sys::Error(std::string(what) + ": " + reason(r)); }
  sys::Error connErr(std::string_view what) { return err(what, Result(nullptr)); }

  // The result of what was just sent: the last one, or the first failure of
  // a text of several statements. Waits for it at most kAnswerWithin; past
  // that the connection is given up, and the next call makes a new one.
  PGresult* await(bool sent) {
    if (!sent) return nullptr;
    auto deadline = std::chrono::steady_clock::now() + pg::kAnswerWithin;
    PGresult* kept = nullptr;
    auto good = [](PGresult* r) {
      auto st = PQresultStatus(r);
      return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    };
    for (;;) {
      while (PQisBusy(c_)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          PQclear(kept);
          drop("no answer from the database within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pg::kAnswerWithin).count()) + " s");
          return nullptr;
        }
        pollfd p{PQsocket(c_), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) {
          PQclear(kept);
          drop(std::string("poll: ") + std::strerror(errno));
          return nullptr;
        }
        if (n > 0 && !PQconsumeInput(c_)) break;  // PQgetResult tells
      }
      PGresult* r = PQgetResult(c_);
      if (!r) return kept;
      if (PQresultStatus(r) == PGRES_COPY_IN) {
        PQclear(kept);
        return r;
      }
      if (kept && !good(kept)) {
        PQclear(r);  // the first failure is the one to tell
      } else {
        PQclear(kept);
        kept = r;
      }
      if (PQstatus(c_) == CONNECTION_BAD) {
        // No more results will come.
        while (PGresult* more = PQgetResult(c_)) PQclear(more);
        return kept;
      }
    }
  }
  PGresult* query(const char* sql) { return await(PQsendQuery(c_, sql) == 1); }
  PGresult* query(const Params& p, const std::string& sql) { return await(p.Send(c_, sql)); }

  // Gives the connection up; the next call reconnects.
  void drop(std::string why) {
    dropped_ = std::move(why);
    PQfinish(c_);
    c_ = nullptr;
  }

  // A usable connection, or why there is none. One found broken is
  // replaced at once; after a failed attempt the next waits a back-off,
  // and calls meanwhile fail at once with the last attempt's reason.
  sys::Status ready() {
    if (c_) {
      // Reads what the server may have said while the connection was idle
      // (that it is shutting down, say), so that one a restart broke is
      // found before a statement is sent on it.
      for (int i = 0; i < 4 && PQstatus(c_) == CONNECTION_OK; i++) {
        pollfd p{PQsocket(c_), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        PQconsumeInput(c_);  // up to the end of the stream, if it came
      }
      if (PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE) return {};
      drop(pg::OneLine(PQerrorMessage(c_)));
    }
    auto now = std::chrono::steady_clock::now();
    if (now < retryAt_) return sys::Error(lastFailure_);
    auto c = pg::Connect(url_);
    if (!c.ok()) {
      lastFailure_ = c.error().message();
      retryAt_ = now + backoff_;
      backoff_ = std::min(backoff_ * 2, kMaxBackoff);
      return c.error();
    }
    c_ = *c;
    backoff_ = kFirstBackoff;
    retryAt_ = {};
    return {};
  }

  // Runs `op` (returning a sys::Status or a Result) on a ready connection, under
  // the lock. When the connection breaks under it, a `redoable` op runs once
  // more on a new one: one that changes nothing, or whose transaction never
  // reached its commit.
  template <typename Op>
  auto withConn(std::string_view what, bool redoable, Op op) -> decltype(op()) {
    std::lock_guard<std::mutex> hold(mu_);
    for (int attempt = 0;; attempt++) {
      if (auto e = ready(); !e.ok()) return sys::Error(std::string(what) + ": " + e.error().message());
      auto r = op();
      if (r.ok() || attempt > 0 || !redoable || (c_ && PQstatus(c_) == CONNECTION_OK)) return r;
    }
  }

  sys::Status exec(const char* sql, std::string_view what) {
    Result r(query(sql));
    if (!r.ok()) return err(what, r);
    return {};
  }
  void rollback() {
    if (c_ && PQstatus(c_) == CONNECTION_OK) Result r(query("ROLLBACK"));
  }

  // Runs the query and reads each row of its result with `of`; an error
  // saying `what` when it fails.
  template <typename Of>
  auto rowsLocked(std::string_view what, const Params& p, const std::string& sql, Of of)
      -> sys::Result<std::vector<decltype(of(std::declval<ResultRow>()))>> {
    Result r(query(p, sql));
    if (!r.ok()) return err(what, r);
    std::vector<decltype(of(std::declval<ResultRow>()))> out;
    out.reserve(static_cast<size_t>(r.rows()));
    for (int i = 0; i < r.rows(); i++) out.push_back(of(ResultRow(r, i)));
    return out;
  }
  // The same for a query that changes nothing, on a ready connection (redone
  // on a new one when it broke).
  template <typename Of>
  auto rows(std::string_view what, const Params& p, const std::string& sql, Of of) {
    return withConn(what, true, [&] { return rowsLocked(what, p, sql, of); });
  }

  // The migration, on this store's connection, its transaction holding
  // kMigrationLock.
  class Migrating final : public Migration {
   public:
    explicit Migrating(PostgresStore& s) : s_(s) {}
    sys::Status Begin() override {
      if (auto e = s_.exec("BEGIN", "migrate"); !e.ok()) return e;
      // A migration may rewrite big tables: no statement limit for it.
      if (auto e = s_.exec("SET LOCAL statement_timeout = 0", "migrate"); !e.ok()) return e;
      if (auto e = s_.exec(pg::kMigrationLock, "migrate"); !e.ok()) return e;
      return s_.exec("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)", "migrate");
    }
    sys::Result<int> Version() override {
      auto v = s_.rowsLocked("migrate", Params(), "SELECT coalesce(max(version), 0)::bigint FROM schema_version",
                             [](const Row& r) { return static_cast<int>(r.Int(0)); });
      if (!v.ok()) return v.error();
      return v->empty() ? 0 : v->front();
    }
    sys::Status Step(int version, const char* sql) override {
      return s_.exec(sql, "migrate to version " + std::to_string(version));
    }
    sys::Status Record(int version) override {
      Result r(s_.query(Params().Int(version), "INSERT INTO schema_version (version) VALUES ($1::bigint)"));
      if (!r.ok()) return s_.err("migrate", r);
      return {};
    }
    sys::Status Commit() override { return s_.exec("COMMIT", "migrate"); }
    void Rollback() override { s_.rollback(); }

   private:
    PostgresStore& s_;
  };

  sys::Status Migrate() {
    return withConn("migrate", true, [&]() -> sys::Status {
      Migrating m(*this);
      return store::Migrate(m, pg::Migrations());
    });
  }

  sys::Result<int64_t> BeginRun(const RunStart& s) override {
    auto ids = BeginRuns({s});
    if (!ids.ok()) return ids.error();
    return ids->front();
  }

  // One INSERT of many rows (a cron burst costs one commit); a burst past
  // kRunsPerInsert takes several, in one transaction.
  sys::Result<std::vector<int64_t>> BeginRuns(const std::vector<RunStart>& starts) override {
    constexpr size_t kRunsPerInsert = 1000;
    return withConn("begin run", false, [&]() -> sys::Result<std::vector<int64_t>> {
      std::vector<int64_t> ids;
      ids.reserve(starts.size());
      bool several = starts.size() > kRunsPerInsert;
      if (several)
        if (auto e = exec("BEGIN", "begin run"); !e.ok()) return e.error();
      for (size_t at = 0; at < starts.size(); at += kRunsPerInsert) {
        size_t n = std::min(kRunsPerInsert, starts.size() - at);
        Params p;
        std::string sql = "INSERT INTO runs (certname, peer, tls, started_ns, cert_verified, collector_id) VALUES ";
        for (size_t i = 0; i < n; i++) {
          const RunStart& s = starts[at + i];
          sql += i ? ",(" : "(";
          sql += p.Bytes(s.cert).last() + ",";
          sql += p.Text(s.peer).last() + ",";
          sql += p.Bool(s.tls).last() + ",";
          sql += p.Int(s.startNs).last() + ",";
          sql += p.Bool(s.certVerified).last() + ",";
          sql += (collector_ ? p.Int(collector_) : p.Null(pg::kInt8)).last() + ")";
        }
        sql += " RETURNING id";
        Result r(query(p, sql));
        if (!r.ok() || static_cast<size_t>(r.rows()) != n) {
          if (several) rollback();
          return err("begin run", r);
        }
        // One statement's ids come from the sequence in the order of its
        // rows, whatever order RETURNING gives them in.
        std::vector<int64_t> got;
        for (int i = 0; i < r.rows(); i++) got.push_back(r.i64(i, 0));
        std::sort(got.begin(), got.end());
        ids.insert(ids.end(), got.begin(), got.end());
      }
      if (several)
        if (auto e = exec("COMMIT", "begin run"); !e.ok()) return e.error();
      return ids;
    });
  }

  // Takes a lease as a collector unless this store holds one; renews it
  // otherwise. False when the lease had run out (and been taken away): a
  // new one is taken then.
  sys::Status leaseLocked() {
    if (collector_) {
      Result r(query(Params().Int(collector_).Int(kLeaseSeconds),
                     "UPDATE collectors SET lease_until = now() + make_interval(secs => $2) WHERE id = $1"));
      if (!r.ok()) return err("renew lease", r);
      if (std::string_view(PQcmdTuples(r.get())) != "0") return {};
    }
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    Result r(query(Params().Text(host).Int(getpid()).Int(kLeaseSeconds),
                   "INSERT INTO collectors (host, pid, lease_until)"
                   " VALUES ($1, $2::bigint, now() + make_interval(secs => $3)) RETURNING id"));
    if (!r.ok() || r.rows() != 1) return err("take lease", r);
    collector_ = r.i64(0, 0);
    return {};
  }

  // Detaches the runs of collectors whose lease ran out (or that gave it
  // up) and forgets those collectors. Collectors doing it at once do not
  // collide: each expired row is deleted by one of them.
  sys::Result<int64_t> reapLocked() {
    Result gone(query(Params().Int(collector_), "DELETE FROM collectors WHERE lease_until < now() AND id <> $1"));
    if (!gone.ok()) return err("interrupt runs", gone);
    // Their clients may still resume them: detached now, interrupted once
    // the grace is over.
    Result r(query(Params().Int(NowNs()),
                   "UPDATE runs SET ending = 'detached', detached_ns = $1"
                   " WHERE ending = 'running' AND collector_id IS NOT NULL"
                   " AND NOT EXISTS (SELECT 1 FROM collectors c WHERE c.id = runs.collector_id)"));
    if (!r.ok()) return err("detach runs", r);
    int64_t n = 0;
    std::string_view count = PQcmdTuples(r.get());
    std::from_chars(count.data(), count.data() + count.size(), n);
    return n;
  }

  sys::Result<int64_t> InterruptOrphans() override { return RenewLease(); }

  sys::Result<int64_t> RenewLease() override {
    return withConn("lease", true, [&]() -> sys::Result<int64_t> {
      if (auto e = leaseLocked(); !e.ok()) return e.error();
      return reapLocked();
    });
  }

  sys::Result<std::vector<Run>> InterruptDetached(int64_t beforeNs) override {
    return inTransaction("interrupt detached runs", [&]() -> sys::Result<std::vector<Run>> {
      // One statement: a run resumed meanwhile is no longer detached, and
      // stays as its resumer has it.
      auto runs = rowsLocked("interrupt detached runs", Params().Int(beforeNs),
                             "UPDATE runs SET ending = 'interrupted', detached_ns = NULL, ended_ns = coalesce("
                             "(SELECT received_ns FROM lines WHERE run_id = runs.id ORDER BY seq DESC LIMIT 1),"
                             " started_ns) WHERE ending = 'detached' AND detached_ns < $1 RETURNING " +
                                 RunColumns(),
                             RunOf);
      if (!runs.ok()) return runs;
      std::vector<int64_t> ids;
      for (const Run& r : *runs)
        if (!r.job.empty()) ids.push_back(r.id);
      if (auto e = RefreshJobsOf(jobs_, ids); !e.ok()) return e.error();
      return runs;
    });
  }

  // Runs `op` (giving a sys::Status or a Result) in a transaction on a ready
  // connection, committed when it did not fail; redone on a new connection
  // when the old one broke before the commit was sent.
  template <typename Op>
  auto inTransaction(std::string_view what, Op op) -> decltype(op()) {
    bool committing = false;
    return withConn(what, true, [&]() -> decltype(op()) {
      if (committing) return sys::Error(std::string(what) + ": the connection was lost at the commit");
      if (auto e = exec("BEGIN", what); !e.ok()) return e.error();
      auto r = op();
      if (!r.ok()) {
        rollback();
        return r;
      }
      committing = true;
      if (auto e = exec("COMMIT", what); !e.ok()) return e.error();
      return r;
    });
  }

  sys::Result<Resumed> ResumeRun(int64_t run, std::string_view cert) override {
    return withConn("resume run", false, [&]() -> sys::Result<Resumed> {
      Resumed out;
      // The update takes the run's row: a writer storing lines of the run
      // commits first (and its lines count below), or finds the run taken.
      if (auto e = exec("BEGIN", "resume run"); !e.ok()) return e.error();
      Result up(query(
          Params().Int(run).Bytes(cert).Int(collector_),
          "UPDATE runs SET ending = 'running', ended_ns = NULL, detached_ns = NULL, reason = NULL, attach = attach + 1,"
          " collector_id = coalesce(nullif($3, 0), collector_id) WHERE id = $1 AND certname = $2"
          " AND ending IN ('running', 'detached', 'interrupted') RETURNING attach, lines"));
      if (!up.ok()) {
        rollback();
        return err("resume run", up);
      }
      if (up.rows() == 0) {
        rollback();
        Result why(query(Params().Int(run), "SELECT certname, ending FROM runs WHERE id = $1"));
        if (!why.ok()) return err("resume run", why);
        if (why.rows() == 0) {
          out.refusal = Resumed::Refusal::kNoRun;
        } else if (ResultRow(why, 0).Bytes(0) != cert) {
          out.refusal = Resumed::Refusal::kOtherCert;
        } else {
          out.refusal = Resumed::Refusal::kEnded;
          out.ending = EndingFromName(ResultRow(why, 0).Bytes(1)).value_or(Ending::kBroken);
        }
        return out;
      }
      out.attach = up.i64(0, 0);
      out.lines = up.i64(0, 1);
      Result last(query(Params().Int(run), "SELECT coalesce(max(seq), 0) FROM lines WHERE run_id = $1"));
      if (!last.ok()) {
        rollback();
        return err("resume run", last);
      }
      out.lastSeq = last.i64(0, 0);
      // Open again: its job is running again, and its end (if it had one)
      // no longer counts.
      if (auto e = RefreshJobOf(jobs_, run); !e.ok()) {
        rollback();
        return e.error();
      }
      if (auto e = exec("COMMIT", "resume run"); !e.ok()) return e.error();
      return out;
    });
  }

  sys::Status Write(const Batch& batch) override {
    auto r = WriteCounted(batch);
    if (!r.ok()) return r.error();
    return {};
  }

  sys::Result<std::vector<RunDelta>> WriteCounted(const Batch& batch) override {
    // Redone on a new connection only when the commit was never sent: a
    // commit that got no answer may have been made.
    sys::Status commitFailed;
    bool again = false;
    // Runs whose lines are checked against those stored: a resumed
    // stream's, and those another stream took over meanwhile (found below).
    std::unordered_set<int64_t> checked;
    for (const Hold& h : batch.holds)
      if (h.resumed) checked.insert(h.run);
    return withConn("write", true, [&]() -> sys::Result<std::vector<RunDelta>> {
      if (!commitFailed.ok()) return commitFailed.error();
      for (;;) {
        if (auto e = addDaysLocked(batch); !e.ok()) return e.error();
        if (auto e = exec("BEGIN", "write"); !e.ok()) return e.error();
        bool noDay = false;
        size_t wasChecked = checked.size();
        auto out = writeLocked(batch, noDay, checked);
        if (!out.ok() || checked.size() != wasChecked) {
          rollback();
          if (out.ok()) continue;  // a run was taken over: its lines again, checked
          // A day this store added was dropped since (by retention, for a
          // line whose clock lags by more than the retention): added again.
          if (noDay && !again) {
            again = true;
            days_.clear();
            continue;
          }
          return out;
        }
        commitFailed = exec("COMMIT", "commit");
        if (!commitFailed.ok()) return commitFailed.error();
        return out;
      }
    });
  }

  // Adds the partitions of the batch's days, and of today's and tomorrow's
  // (so that the day's first lines never wait for one), unless this store
  // added them already: nothing to do for almost every batch. Their own
  // transaction, apart from the lines', under a lock: collectors adding the
  // same day at once do it in turn, and the later ones find it there.
  sys::Status addDaysLocked(const Batch& batch) {
    std::vector<int64_t> need;
    auto want = [&](int64_t day) {
      if (!days_.count(day) && std::find(need.begin(), need.end(), day) == need.end()) need.push_back(day);
    };
    int64_t today = pg::DayOf(NowNs());
    want(today);
    want(today + 1);
    int64_t last = today;
    for (const Line& l : batch.lines) {
      int64_t day = pg::DayOf(l.receivedNs);
      if (day != last) want(day);
      last = day;
    }
    if (need.empty()) return {};
    Result r(query(pg::AddDaysSql(need).c_str()));
    if (!r.ok()) {
      rollback();
      return err("add a day's partition", r);
    }
    days_.insert(need.begin(), need.end());
    return {};
  }

  // The last line number stored of each of `runs`, whose rows it locks:
  // no other collector stores or resumes them until this transaction ends.
  sys::Result<std::unordered_map<int64_t, int64_t>> lastSeqsLocked(const std::unordered_set<int64_t>& runs) {
    std::string ids;
    for (int64_t run : runs) (ids.empty() ? ids : ids += ", ") += std::to_string(run);
    auto got = rowsLocked("insert lines", Params(),
                          "SELECT id, coalesce((SELECT max(seq) FROM lines WHERE run_id = runs.id), 0)"
                          " FROM runs WHERE id IN (" +
                              ids + ") ORDER BY id FOR UPDATE",
                          [](const Row& r) { return std::make_pair(r.Int(0), r.Int(1)); });
    if (!got.ok()) return got.error();
    return std::unordered_map<int64_t, int64_t>(got->begin(), got->end());
  }

  // `noDay`: set when a line has no partition for its day. Lines of the
  // `checked` runs that may be stored already (numbered at or below the
  // last stored) are inserted one by one unless they are; every other line
  // goes in one COPY, as fast as it can. A run whose attach count is no
  // longer the batch's hold on it (another stream took it over, perhaps on
  // another collector, and may have stored the same numbers) is added to
  // `checked`, and the caller writes the batch again.
  sys::Result<std::vector<RunDelta>> writeLocked(const Batch& batch, bool& noDay,
                                                 std::unordered_set<int64_t>& checked) {
    std::vector<bool> stored(batch.lines.size(), true);
    std::vector<size_t> maybe;  // lines that may be stored already
    std::unordered_set<int64_t> mine;
    for (const Line& l : batch.lines)
      if (checked.count(l.run)) mine.insert(l.run);
    if (!mine.empty()) {
      auto last = lastSeqsLocked(mine);
      if (!last.ok()) return last.error();
      for (size_t i = 0; i < batch.lines.size(); i++) {
        const Line& l = batch.lines[i];
        auto it = last->find(l.run);
        if (it == last->end()) continue;
        if (l.seq > it->second) {
          it->second = l.seq;
        } else {
          stored[i] = false;
          maybe.push_back(i);
        }
      }
    }
    if (batch.lines.size() > maybe.size()) {
      Result start(query(("COPY lines (" + LineColumns() + ") FROM STDIN").c_str()));
      if (PQresultStatus(start.get()) != PGRES_COPY_IN) return err("insert lines", start);
      std::string buf;
      for (size_t i = 0; i < batch.lines.size(); i++) {
        if (!stored[i]) continue;
        const Line& l = batch.lines[i];
        buf.append(std::to_string(l.run)).push_back('\t');
        buf.append(std::to_string(l.seq)).push_back('\t');
        buf.append(std::to_string(static_cast<int64_t>(l.clientTime))).push_back('\t');
        buf.append(std::to_string(l.receivedNs)).push_back('\t');
        pg::AppendHexField(buf, l.pipe);
        buf.push_back('\t');
        pg::AppendHexField(buf, l.text);
        buf.append(l.echoForm ? "\tt\n" : "\tf\n");
        if (buf.size() > (1 << 20)) {
          if (PQputCopyData(c_, buf.data(), static_cast<int>(buf.size())) != 1) return connErr("insert lines");
          buf.clear();
        }
      }
      if (!buf.empty() && PQputCopyData(c_, buf.data(), static_cast<int>(buf.size())) != 1)
        return connErr("insert lines");
      Result done(await(PQputCopyEnd(c_, nullptr) == 1));
      if (!done.ok()) {
        if (done.state() == "23505") {
          // A line stored already (by a stream taken over since, say): the
          // batch again, every line checked.
          for (const Line& l : batch.lines) checked.insert(l.run);
          return std::vector<RunDelta>();
        }
        noDay = done.state() == "23514";  // "no partition of relation found for row"
        return err("insert lines", done);
      }
    }
    // The key holds the day of receipt (the partitions'), so a number sent
    // again on another day would not collide with it: looked for instead.
    for (size_t i : maybe) {
      const Line& l = batch.lines[i];
      Params p;
      p.Int(l.run).Int(l.seq).Int(static_cast<int64_t>(l.clientTime)).Int(l.receivedNs).Bytes(l.pipe).Bytes(l.text);
      p.Bool(l.echoForm);
      Result r(query(p, "INSERT INTO lines (" + LineColumns() +
                            ") SELECT $1, $2, $3, $4, $5, $6, $7"
                            " WHERE NOT EXISTS (SELECT 1 FROM lines WHERE run_id = $1 AND seq = $2)"));
      if (!r.ok()) {
        noDay = r.state() == "23514";
        return err("insert lines", r);
      }
      stored[i] = std::string_view(PQcmdTuples(r.get())) == "1";
    }
    std::vector<RunDelta> deltas = RunDeltas(batch, &stored);
    std::vector<int64_t> ended;  // runs the batch ended: their jobs change
    for (const RunDelta& d : deltas) {
      if (d.lines || d.bytes || d.lost) {
        Result r(query(Params().Int(d.lines).Int(d.bytes).Int(d.lost).Int(d.run),
                       "UPDATE runs SET lines = lines + $1, bytes = bytes + $2, lost_lines = lost_lines + $3"
                       " WHERE id = $4 RETURNING attach"));
        if (!r.ok()) return err("update run", r);
        if (d.attach >= 0 && d.lines > 0 && !checked.count(d.run) && r.rows() == 1 && r.i64(0, 0) != d.attach) {
          checked.insert(d.run);
          return deltas;  // written again by the caller
        }
      }
      if (!d.end) continue;
      bool detached = d.end->ending == Ending::kDetached;
      Params p;
      p.Text(EndingName(d.end->ending));
      if (detached) {
        p.Null(pg::kInt8).Int(d.end->endNs);
      } else {
        p.Int(d.end->endNs).Null(pg::kInt8);
      }
      p.Int(d.run).Int(d.attach);
      if (d.end->reason.empty()) {
        p.Null(pg::kBytea);
      } else {
        p.Bytes(d.end->reason);
      }
      Result r(query(p,
                     "UPDATE runs SET ending = $1, ended_ns = $2, detached_ns = $3,"
                     " reason = CASE WHEN $1 = 'broken' THEN $6::bytea END"
                     " WHERE id = $4 AND ($5 < 0 OR attach = $5)"));
      if (!r.ok()) return err("update run", r);
      if (!detached && std::string_view(PQcmdTuples(r.get())) == "1") ended.push_back(d.run);
    }
    if (auto e = RefreshJobsOf(jobs_, ended); !e.ok()) return e.error();
    for (int64_t run : batch.drops) {
      auto gone = rowsLocked("drop run", Params().Int(run),
                             "DELETE FROM runs WHERE id = $1 AND lines = 0 RETURNING certname, job", [](const Row& r) {
                               return std::make_pair(!r.Null(1), JobKey{r.Bytes(0), r.Bytes(1)});
                             });
      if (!gone.ok()) return gone.error();
      for (const auto& [placed, key] : *gone) {
        if (!placed) continue;
        if (auto e = DropJobRuns(jobs_, {{key, 1}}); !e.ok()) return e.error();
        if (auto e = RefreshJob(jobs_, key); !e.ok()) return e.error();
      }
    }
    return deltas;
  }

  sys::Status SetOutcome(int64_t run, const Outcome& o) override {
    Params p;
    p.Bytes(o.command);
    if (o.exitStatus) {
      p.Int(*o.exitStatus);
    } else {
      p.Null(pg::kInt8);
    }
    p.Bytes(o.signal).Int(o.durationNs).Int(run);
    return inTransaction("set outcome", [&]() -> sys::Status {
      Result r(query(p,
                     "UPDATE runs SET command = $1, exit_status = $2::integer, signal = $3,"
                     " duration_ns = $4 WHERE id = $5"));
      if (!r.ok()) return err("set outcome", r);
      if (std::string_view(PQcmdTuples(r.get())) == "0")
        return sys::Error("set outcome: no run " + std::to_string(run));
      // A client whose StartRun never came through names the job here.
      if (!o.job.empty() || !o.command.empty())
        if (auto placed = PlaceRun(jobs_, run, {o.job, o.command}, "set outcome"); !placed.ok()) return placed.error();
      return RefreshJobOf(jobs_, run);
    });
  }

  sys::Status SetJob(int64_t run, const JobStart& js) override {
    return inTransaction("set job", [&]() -> sys::Status {
      auto placed = PlaceRun(jobs_, run, js, "set job");
      if (!placed.ok()) return placed.error();
      if (!*placed) return {};
      return RefreshJob(jobs_, **placed);
    });
  }

  sys::Result<std::vector<Job>> ListJobs(const JobFilter& f) override {
    return withConn("list jobs", true, [&] { return ListJobsOf(jobs_, f); });
  }

  sys::Result<JobCounts> CountJobs(int64_t nowNs) override {
    return withConn("count jobs", true, [&] { return CountJobsOf(jobs_, nowNs); });
  }

  // One statement, its own transaction: a claim lost with its connection
  // was never made, and is made again.
  sys::Result<std::vector<LateJob>> ClaimLateJobs(int64_t nowNs, int limit) override {
    return withConn("claim late jobs", true, [&] { return ClaimLateJobsOf(jobs_, nowNs, limit); });
  }

  sys::Status SetJobRule(std::string_view cert, std::string_view name, const JobRule& rule) override {
    return inTransaction("set job rule", [&]() -> sys::Status { return SetRule(jobs_, cert, name, rule); });
  }

  sys::Result<std::vector<Run>> ListRuns(const RunFilter& f) override { return listRuns(f, std::nullopt); }

  sys::Result<std::optional<Run>> GetRun(int64_t id) override {
    auto runs = rows("get run", Params().Int(id), "SELECT " + RunColumns() + " FROM runs WHERE id = $1", RunOf);
    if (!runs.ok()) return runs.error();
    if (runs->empty()) return std::optional<Run>();
    return std::optional<Run>(std::move(runs->front()));
  }

  sys::Result<std::vector<Line>> Lines(int64_t run, int64_t afterSeq, int limit) override {
    return rows("read lines", Params().Int(run).Int(afterSeq).Int(limit),
                "SELECT " + LineColumns() +
                    " FROM lines WHERE run_id = $1 AND seq > $2"
                    // A pruned run's lines may stay until their day goes.
                    " AND EXISTS (SELECT 1 FROM runs WHERE id = $1) ORDER BY seq LIMIT $3",
                LineOf);
  }

  sys::Result<std::vector<Machine>> Machines(std::string_view certPart, int limit) override {
    return rows("list machines", Params().Bytes(certPart).Int(limit),
                "SELECT " + RunColumns() +
                    ", n FROM runs JOIN (SELECT max(id) AS latest, count(*) AS n FROM runs"
                    " WHERE $1 = ''::bytea OR position($1 in certname) > 0 GROUP BY certname) m"
                    " ON id = m.latest ORDER BY id DESC LIMIT $2",
                MachineOf);
  }

  // Runs go row by row; their lines go with their days. A run's lines lie
  // in the days from its start to its end, so those of a run that went are
  // in days before the cutoff's or in that day itself, and go with it
  // within a day. Until then no run leads to them.
  sys::Result<int64_t> Prune(int64_t beforeNs, int maxRuns) override {
    auto runs = inTransaction("prune", [&]() -> sys::Result<int64_t> {
      // Redone safely, since what it deletes is due either way. SKIP
      // LOCKED: two collectors pruning at once share the work. The runs'
      // jobs lose them in the same transaction.
      auto gone =
          rowsLocked("prune", Params().Int(beforeNs).Int(maxRuns),
                     "WITH doomed AS (SELECT id FROM runs WHERE ended_ns < $1 ORDER BY ended_ns LIMIT $2"
                     " FOR UPDATE SKIP LOCKED),"
                     " gone AS (DELETE FROM runs WHERE id IN (SELECT id FROM doomed) RETURNING certname, job)"
                     " SELECT certname, job, count(*) FROM gone GROUP BY certname, job"
                     " ORDER BY certname, job",
                     [](const Row& r) {
                       return std::make_pair(r.Null(1), std::make_pair(JobKey{r.Bytes(0), r.Bytes(1)}, r.Int(2)));
                     });
      if (!gone.ok()) return gone.error();
      int64_t n = 0;
      std::vector<std::pair<JobKey, int64_t>> ofJobs;
      for (const auto& [none, counted] : *gone) {
        n += counted.second;
        if (!none) ofJobs.push_back(counted);
      }
      if (auto e = DropJobRuns(jobs_, ofJobs); !e.ok()) return e.error();
      return n;
    });
    if (!runs.ok() || *runs >= maxRuns) return runs;  // the days wait until the runs due are gone
    int64_t n = *runs;
    return withConn("prune", true, [&]() -> sys::Result<int64_t> {
      auto more = pruneDaysLocked(beforeNs, maxRuns);
      if (!more.ok()) return more.error();
      return n + *more;
    });
  }

  // Drops every day wholly before the cutoff's day that no run due to stay
  // (running, or ended at or after the cutoff) has lines in. A day that one
  // has lines in waits: a run across midnight ends soon. Past a day of
  // waiting, the lines of runs not due to stay go from it row by row, those
  // of at most `maxRuns` runs at a time; returns how many runs' lines went.
  sys::Result<int64_t> pruneDaysLocked(int64_t beforeNs, int maxRuns) {
    int64_t cutoffDay = pg::DayOf(beforeNs);
    auto parts = rowsLocked("prune days", Params(), pg::kListDaysSql,
                            [](const Row& r) { return pg::DayOfPartition(r.Bytes(0)); });
    if (!parts.ok()) return parts.error();
    std::vector<int64_t> old;
    for (const auto& day : *parts)
      if (day && *day < cutoffDay) old.push_back(*day);
    std::sort(old.begin(), old.end());
    int64_t cleaned = 0;
    for (int64_t day : old) {
      std::string part = pg::Quoted(pg::DayPartition(day));
      auto staying = stayingLocked(part, beforeNs);
      if (!staying.ok()) return staying.error();
      if (!*staying) {
        if (auto e = dropDayLocked(part, beforeNs); !e.ok()) return e.error();
      } else if (cleaned == 0 && day + 1 < cutoffDay) {
        auto n = cleanDayLocked(part, beforeNs, maxRuns);
        if (!n.ok()) return n.error();
        cleaned = *n;
      }
    }
    return cleaned;
  }

  // Whether a run due to stay has lines in the day `part`. Runs are looked
  // up by their ids between the day's least and greatest: by then most of
  // them are gone, so few are left to probe.
  sys::Result<bool> stayingLocked(const std::string& part, int64_t beforeNs) {
    Result r(query(Params().Int(beforeNs), "SELECT 1 FROM runs r WHERE r.id BETWEEN (SELECT min(run_id) FROM " + part +
                                               ") AND (SELECT max(run_id) FROM " + part +
                                               ") AND (r.ended_ns IS NULL OR r.ended_ns >= $1)"
                                               " AND EXISTS (SELECT 1 FROM " +
                                               part + " l WHERE l.run_id = r.id) LIMIT 1"));
    if (!r.ok()) return err("prune days", r);
    return r.rows() > 0;
  }

  // Drops the day unless, once every other user of the lines has let go,
  // a run due to stay has lines in it after all (a collector whose clock
  // lags by days wrote some meanwhile). That wait is short: past it the
  // ingest it would hold up matters more, and the next pass tries again.
  sys::Status dropDayLocked(const std::string& part, int64_t beforeNs) {
    if (auto e = exec("BEGIN", "drop day"); !e.ok()) return e;
    bool later = false;  // busy, gone already, or needed after all
    sys::Status failed = [&]() -> sys::Status {
      Result lock(query("SET LOCAL lock_timeout = '1s'; LOCK TABLE ONLY lines IN ACCESS EXCLUSIVE MODE"));
      if (!lock.ok()) {
        later = lock.state() == "55P03";
        return later ? sys::Status() : sys::Status(err("drop day", lock));
      }
      // Another collector may have dropped it while this one waited.
      Result there(query(Params().Text(part), "SELECT 1 FROM pg_class WHERE oid = to_regclass($1)"));
      if (!there.ok()) return err("drop day", there);
      if (there.rows() == 0) {
        later = true;
        return {};
      }
      auto staying = stayingLocked(part, beforeNs);
      if (!staying.ok()) return staying.error();
      if (*staying) {
        later = true;
        return {};
      }
      Result drop(query(("DROP TABLE " + part).c_str()));
      if (!drop.ok()) {
        later = drop.state() == "55P03";
        return later ? sys::Status() : sys::Status(err("drop day", drop));
      }
      return {};
    }();
    if (!failed.ok() || later) {
      rollback();
      return failed;
    }
    return exec("COMMIT", "drop day");
  }

  // Deletes from the day `part` the lines of at most `maxRuns` runs not due
  // to stay, found by skipping through its key from one run to the next;
  // returns how many runs.
  sys::Result<int64_t> cleanDayLocked(const std::string& part, int64_t beforeNs, int maxRuns) {
    Result r(query(Params().Int(beforeNs).Int(maxRuns),
                   "WITH RECURSIVE ids(id) AS ((SELECT run_id FROM " + part +
                       " ORDER BY run_id LIMIT 1) UNION ALL SELECT (SELECT l.run_id FROM " + part +
                       " l WHERE l.run_id > ids.id ORDER BY l.run_id LIMIT 1) FROM ids WHERE ids.id IS NOT NULL),"
                       " gone AS (SELECT id FROM ids WHERE id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM runs r"
                       " WHERE r.id = ids.id AND (r.ended_ns IS NULL OR r.ended_ns >= $1)) LIMIT $2),"
                       " del AS (DELETE FROM " +
                       part + " WHERE run_id IN (SELECT id FROM gone)) SELECT count(*) FROM gone"));
    if (!r.ok()) return err("prune day", r);
    return r.i64(0, 0);
  }

  sys::Result<int> SchemaVersion() override {
    auto v = rows("schema version", Params(), "SELECT max(version)::bigint FROM schema_version",
                  [](const Row& r) { return static_cast<int>(r.Int(0)); });
    if (!v.ok()) return v.error();
    return v->empty() ? 0 : v->front();
  }

  sys::Status Ping() override {
    return withConn("ping", true, [&]() -> sys::Status { return exec("SELECT 1", "ping"); });
  }

  sys::Status ProbeWrite() override {
    return inTransaction("probe", [&]() -> sys::Status {
      return exec(
          "INSERT INTO runs (certname, peer, tls, started_ns) VALUES ('', 'probe', false, 0);"
          "DELETE FROM runs WHERE id = currval(pg_get_serial_sequence('runs', 'id'))",
          "probe");
    });
  }

  sys::Result<std::vector<Line>> FindLines(const LineFilter& f) override {
    Params p;
    std::string part;
    if (f.textFrom || f.textMax) {
      // substring counts bytes in a bytea.
      part = "substring(text from " + p.Int(f.textFrom + 1).last() + "::integer for " +
             p.Int(f.textMax ? f.textMax : INT32_MAX).last() + "::integer)";
    }
    std::string sql = "SELECT " + LineColumns({}, part) + " FROM lines WHERE run_id = " + p.Int(f.run).last() +
                      " AND seq > " + p.Int(f.afterSeq).last();
    if (!f.text.empty()) sql += " AND encode(text, 'escape') ~ " + p.Text(EscapedTextPattern(f.text)).last();
    if (f.sinceNs) sql += " AND received_ns >= " + p.Int(f.sinceNs).last();
    if (f.untilNs) sql += " AND received_ns < " + p.Int(f.untilNs).last();
    sql += f.last ? " ORDER BY seq DESC LIMIT " : " ORDER BY seq LIMIT ";
    sql += p.Int(f.limit).last();
    auto out = rows("find lines", p, sql, LineOf);
    if (out.ok() && f.last) std::reverse(out->begin(), out->end());
    return out;
  }

  sys::Result<std::vector<Run>> ListRunsHolding(const RunFilter& f, std::string_view text) override {
    return listRuns(f, text);
  }

 private:
  // The runs `f` picks; with `text`, only those with a line holding it
  // (ASCII case folded).
  sys::Result<std::vector<Run>> listRuns(const RunFilter& f, std::optional<std::string_view> text) {
    RunQuery q = BuildRunQuery(f, text, kPostgresDialect);
    Params p;
    AddParams(p, q.params);
    return rows("list runs", p, "SELECT " + RunColumns() + " FROM runs " + q.sql, RunOf);
  }

  std::mutex mu_;  // one query at a time on the connection
  const std::string url_;
  PGconn* c_;                         // null while there is none
  int64_t collector_ = 0;             // the lease this store holds as a collector, if any
  std::unordered_set<int64_t> days_;  // days whose partitions this store added
  std::string dropped_;               // why the last connection was given up
  std::string lastFailure_;           // of the last attempt to connect
  PgJobDb jobs_;
  std::chrono::steady_clock::time_point retryAt_;
  std::chrono::steady_clock::duration backoff_ = kFirstBackoff;
};

sys::Status PgJobDb::Query(std::string_view what, const std::string& sql, const std::vector<SqlParam>& params,
                           const std::function<void(const Row&)>& row) {
  Params p;
  AddParams(p, params);
  Result r(s_.query(p, sql));
  if (!r.ok()) return s_.err(what, r);
  if (row)
    for (int i = 0; i < r.rows(); i++) row(ResultRow(r, i));
  return {};
}

}  // namespace

sys::Result<std::unique_ptr<Store>> OpenPostgres(const std::string& url) {
  auto c = pg::Connect(url);
  if (!c.ok()) return c.error();
  auto s = std::make_unique<PostgresStore>(url, *c);
  if (auto e = s->Migrate(); !e.ok()) return sys::Error(pg::Shown(url) + ": " + e.error().message());
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace store
