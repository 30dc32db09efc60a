#include "store/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "store/columns.h"
#include "store/job_rows.h"
#include "store/jobs_query.h"
#include "store/migrate.h"
#include "store/row.h"
#include "store/run_query.h"
#include "sys/syserr.h"

namespace store {

namespace {

// The schema, one step per version. A step never changes once released: a
// later change is a new step, so every file reaches the same schema.
constexpr const char* kMigrations[] = {
    // 1: runs and their lines. Text from peers is kept as blobs, byte for
    // byte; searches compare bytes.
    "CREATE TABLE runs ("
    "  id INTEGER PRIMARY KEY,"
    "  certname BLOB NOT NULL,"
    "  peer TEXT NOT NULL,"
    "  tls INTEGER NOT NULL,"
    "  started_ns INTEGER NOT NULL,"
    "  ended_ns INTEGER,"
    "  ending TEXT NOT NULL DEFAULT 'running',"
    "  lines INTEGER NOT NULL DEFAULT 0,"
    "  bytes INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX runs_by_cert ON runs (certname, id);"
    "CREATE INDEX runs_by_end ON runs (ended_ns);"
    "CREATE TABLE lines ("
    "  run_id INTEGER NOT NULL,"
    "  seq INTEGER NOT NULL,"
    "  client_ts INTEGER NOT NULL,"
    "  received_ns INTEGER NOT NULL,"
    "  pipe BLOB NOT NULL,"
    "  text BLOB NOT NULL,"
    "  echo_form INTEGER NOT NULL,"
    "  PRIMARY KEY (run_id, seq)) WITHOUT ROWID;",
    // 2: how the run's command ended, as its client tells it, and whether
    // its certificate was verified. The command and the signal's name come
    // from the peer: blobs.
    "ALTER TABLE runs ADD COLUMN command BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE runs ADD COLUMN exit_status INTEGER;"
    "ALTER TABLE runs ADD COLUMN signal BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE runs ADD COLUMN duration_ns INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE runs ADD COLUMN cert_verified INTEGER NOT NULL DEFAULT 0;",
    // 3: resumable runs: lines their client had to drop, since when a run
    // is detached (its stream gone, its client free to resume it), and how
    // many times it was taken over by a new stream (the attach count that
    // a stream's end must match).
    "ALTER TABLE runs ADD COLUMN lost_lines INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE runs ADD COLUMN detached_ns INTEGER;"
    "ALTER TABLE runs ADD COLUMN attach INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX runs_detached ON runs (detached_ns) WHERE ending = 'detached';",
    // 4: jobs (job.h). A run names its job (NULL: none); a job's row keeps
    // what its state is judged by, so that the jobs page and the late sweep
    // read a few rows through an index instead of every job's runs. See
    // job_rows.h for the columns. The jobs' indexes hold every column the
    // pages filter and order by, so that a page picks its rows from an
    // index alone and reads only those from the table.
    "ALTER TABLE runs ADD COLUMN job BLOB;"
    "CREATE INDEX runs_by_job ON runs (certname, job, id) WHERE job IS NOT NULL;"
    "CREATE TABLE jobs ("
    "  certname BLOB NOT NULL,"
    "  name BLOB NOT NULL,"
    "  starts TEXT NOT NULL DEFAULT '',"
    "  period_ns INTEGER NOT NULL DEFAULT 0,"
    "  tolerance_ns INTEGER NOT NULL DEFAULT 0,"
    "  set_period_ns INTEGER NOT NULL DEFAULT 0,"
    "  muted INTEGER NOT NULL DEFAULT 0,"
    "  last_run INTEGER NOT NULL DEFAULT 0,"
    "  last_start_ns INTEGER NOT NULL DEFAULT 0,"
    "  last_ok_run INTEGER NOT NULL DEFAULT 0,"
    "  last_ok_ns INTEGER NOT NULL DEFAULT 0,"
    "  last_fail_run INTEGER NOT NULL DEFAULT 0,"
    "  last_fail_ns INTEGER NOT NULL DEFAULT 0,"
    "  marks TEXT NOT NULL DEFAULT '',"
    "  kind INTEGER NOT NULL DEFAULT 0,"
    "  due_ns INTEGER NOT NULL DEFAULT 0,"
    "  gone_ns INTEGER NOT NULL DEFAULT 0,"
    "  claimed_ns INTEGER NOT NULL DEFAULT 0,"
    "  runs INTEGER NOT NULL DEFAULT 0,"
    "  PRIMARY KEY (certname, name));"
    "CREATE INDEX jobs_by_kind ON jobs (kind, last_start_ns, last_run, due_ns, gone_ns, certname, name);"
    "CREATE INDEX jobs_due ON jobs (due_ns, gone_ns, kind, last_start_ns, last_run, certname, name)"
    "  WHERE due_ns > 0;"
    "CREATE INDEX jobs_gone ON jobs (gone_ns, kind, last_start_ns, last_run, certname, name) WHERE gone_ns > 0;",
    // 5: why a run ended broken, in the store's own words (NULL: none told).
    "ALTER TABLE runs ADD COLUMN reason BLOB;",
};

// The columns of the row a statement stands on.
class StmtRow final : public Row {
 public:
  explicit StmtRow(sqlite3_stmt* st) : st_(st) {}
  bool Null(int col) const override { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  int64_t Int(int col) const override { return sqlite3_column_int64(st_, col); }
  bool Bool(int col) const override { return Int(col) != 0; }
  std::string Bytes(int col) const override {
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* st_;
};

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  Stmt& Int(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& Blob(int i, std::string_view v) {
    // A zero-length blob, not NULL, for empty text.
    sqlite3_bind_blob64(st_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT);
    return *this;
  }
  // The same, not copied: `v` must stay as it is until the statement is
  // stepped and bound anew (a batch's lines, inserted one by one).
  Stmt& BlobInPlace(int i, std::string_view v) {
    sqlite3_bind_blob64(st_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC);
    return *this;
  }
  Stmt& Null(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
  }
  Stmt& Text(int i, std::string_view v) {
    sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  // Binds the query's parameters from the first, typed as it has them.
  Stmt& Bind(const std::vector<SqlParam>& params) {
    for (size_t at = 0; at < params.size(); at++) {
      const SqlParam& v = params[at];
      int i = static_cast<int>(at) + 1;
      switch (v.kind) {
        case SqlParam::Kind::kInt: Int(i, v.number); break;
        case SqlParam::Kind::kBytes: Blob(i, v.bytes); break;
        case SqlParam::Kind::kText: Text(i, v.bytes); break;
      }
    }
    return *this;
  }
  // SQLITE_ROW or SQLITE_DONE, else an error code.
  int Step() { return rc_ = sqlite3_step(st_); }
  void Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  // Reset, its bindings kept for the caller to bind every one anew.
  void ResetForRebind() { sqlite3_reset(st_); }
  StmtRow row() const { return StmtRow(st_); }
  sys::Error Err(std::string_view what) const { return sys::Error(std::string(what) + ": " + sqlite3_errmsg(db_)); }
  // Steps through every row, read with `of`; an error saying `what` when a
  // step fails.
  template <typename Of>
  auto All(std::string_view what, Of of) -> sys::Result<std::vector<decltype(of(std::declval<StmtRow>()))>> {
    std::vector<decltype(of(std::declval<StmtRow>()))> out;
    int rc;
    while ((rc = Step()) == SQLITE_ROW) out.push_back(of(row()));
    if (rc != SQLITE_DONE) return Err(what);
    return out;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

sys::Status Exec(sqlite3* db, const char* sql, std::string_view what) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  sys::Error e(std::string(what) + ": " + (msg ? msg : sqlite3_errmsg(db)));
  sqlite3_free(msg);
  return e;
}

// The jobs code's statements, on the store's connection: $N placeholders
// are SQLite's ?N.
class SqliteJobDb final : public JobDb {
 public:
  explicit SqliteJobDb(sqlite3* db) : db_(db) {}
  sys::Status Query(std::string_view what, const std::string& sql, const std::vector<SqlParam>& params,
                    const std::function<void(const Row&)>& row) override {
    std::string q = sql;
    std::replace(q.begin(), q.end(), '$', '?');
    Stmt s(db_, q.c_str());
    if (!s.ok()) return s.Err(what);
    s.Bind(params);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW)
      if (row) row(s.row());
    if (rc != SQLITE_DONE) return s.Err(what);
    return {};
  }
  bool Postgres() const override { return false; }

 private:
  sqlite3* db_;
};

// An immediate transaction keeps other processes from migrating the file
// at the same time: they wait their turn (the busy timeout).
class SqliteMigration final : public Migration {
 public:
  SqliteMigration(sqlite3* db, const std::string& path) : db_(db), what_("migrate " + path) {}

  sys::Status Begin() override {
    return Exec(db_, "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);", what_);
  }
  sys::Result<int> Version() override {
    Stmt s(db_, "SELECT max(version) FROM schema_version");
    if (s.ok() && s.Step() == SQLITE_ROW) return static_cast<int>(s.row().Int(0));
    return 0;
  }
  sys::Status Step(int version, const char* sql) override {
    return Exec(db_, sql, what_ + " to version " + std::to_string(version));
  }
  sys::Status Record(int version) override {
    Stmt s(db_, "INSERT INTO schema_version (version) VALUES (?)");
    s.Int(1, version);
    if (s.Step() != SQLITE_DONE) return s.Err(what_);
    return {};
  }
  sys::Status Commit() override { return Exec(db_, "COMMIT", what_); }
  void Rollback() override { Exec(db_, "ROLLBACK", ""); }

 private:
  sqlite3* db_;
  const std::string what_;
};

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db), jobs_(db) {}
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  sys::Status Exec(const char* sql, std::string_view what) { return store::Exec(db_, sql, what); }

  sys::Status Migrate(const std::string& path) {
    std::lock_guard<std::mutex> hold(mu_);
    // WAL and a busy wait first: another process may be migrating too.
    if (auto e = Exec("PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL;"
                      " PRAGMA synchronous = NORMAL;",
                      "open " + path);
        !e.ok())
      return e;
    SqliteMigration m(db_, path);
    return store::Migrate(m, kMigrations, path);
  }

  sys::Result<int64_t> BeginRun(const RunStart& start) override {
    std::lock_guard<std::mutex> hold(mu_);
    return beginLocked(start);
  }

  sys::Result<int64_t> beginLocked(const RunStart& start) {
    Stmt s(db_, "INSERT INTO runs (certname, peer, tls, started_ns, cert_verified) VALUES (?, ?, ?, ?, ?)");
    s.Blob(1, start.cert).Text(2, start.peer).Int(3, start.tls).Int(4, start.startNs).Int(5, start.certVerified);
    if (s.Step() != SQLITE_DONE) return s.Err("begin run");
    return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
  }

  sys::Result<std::vector<int64_t>> BeginRuns(const std::vector<RunStart>& starts) override {
    std::lock_guard<std::mutex> hold(mu_);
    if (auto e = Exec("BEGIN IMMEDIATE", "begin runs"); !e.ok()) return e.error();
    std::vector<int64_t> ids;
    ids.reserve(starts.size());
    for (const RunStart& s : starts) {
      auto id = beginLocked(s);
      if (!id.ok()) {
        Exec("ROLLBACK", "");
        return id.error();
      }
      ids.push_back(*id);
    }
    if (auto e = Exec("COMMIT", "begin runs"); !e.ok()) return e.error();
    return ids;
  }

  sys::Result<int64_t> InterruptOrphans() override {
    std::lock_guard<std::mutex> hold(mu_);
    // Their clients may still resume them: detached now, interrupted once
    // the grace is over.
    Stmt s(db_, "UPDATE runs SET ending = 'detached', detached_ns = ? WHERE ending = 'running'");
    s.Int(1, NowNs());
    if (s.Step() != SQLITE_DONE) return s.Err("detach runs left running");
    return static_cast<int64_t>(sqlite3_changes(db_));
  }

  sys::Result<std::vector<Run>> InterruptDetached(int64_t beforeNs) override {
    std::lock_guard<std::mutex> hold(mu_);
    // Lines arrive in the order of their numbers: the last one came last.
    Stmt s(db_, ("UPDATE runs SET ending = 'interrupted', detached_ns = NULL, ended_ns = coalesce("
                 "(SELECT received_ns FROM lines WHERE run_id = runs.id ORDER BY seq DESC LIMIT 1),"
                 " started_ns) WHERE ending = 'detached' AND detached_ns < ? RETURNING " +
                 RunColumns())
                    .c_str());
    if (!s.ok()) return s.Err("interrupt detached runs");
    s.Int(1, beforeNs);
    return inTransaction("interrupt detached runs", [&]() -> sys::Result<std::vector<Run>> {
      auto runs = s.All("interrupt detached runs", RunOf);
      if (!runs.ok()) return runs;
      for (const Run& r : *runs)
        if (!r.job.empty())
          if (auto e = RefreshJob(jobs_, {r.cert, r.job}); !e.ok()) return e.error();
      return runs;
    });
  }

  // Runs `op` (giving a sys::Status or a Result) in an immediate
  // transaction, committed when it did not fail.
  template <typename Op>
  auto inTransaction(std::string_view what, Op op) -> decltype(op()) {
    if (auto e = Exec("BEGIN IMMEDIATE", what); !e.ok()) return e.error();
    auto r = op();
    if (!r.ok()) {
      Exec("ROLLBACK", "");
      return r;
    }
    if (auto e = Exec("COMMIT", what); !e.ok()) return e.error();
    return r;
  }

  sys::Result<Resumed> ResumeRun(int64_t run, std::string_view cert) override {
    std::lock_guard<std::mutex> hold(mu_);
    if (auto e = Exec("BEGIN IMMEDIATE", "resume run"); !e.ok()) return e.error();
    auto r = resumeLocked(run, cert);
    if (!r.ok() || r->refusal != Resumed::Refusal::kNone) {
      Exec("ROLLBACK", "");
      return r;
    }
    if (auto e = Exec("COMMIT", "resume run"); !e.ok()) return e.error();
    return r;
  }

  sys::Result<Resumed> resumeLocked(int64_t run, std::string_view cert) {
    Resumed out;
    Stmt get(db_, "SELECT certname, ending, lines FROM runs WHERE id = ?");
    get.Int(1, run);
    int rc = get.Step();
    if (rc == SQLITE_DONE) {
      out.refusal = Resumed::Refusal::kNoRun;
      return out;
    }
    if (rc != SQLITE_ROW) return get.Err("resume run");
    Ending ending = EndingFromName(get.row().Bytes(1)).value_or(Ending::kBroken);
    if (get.row().Bytes(0) != cert) {
      out.refusal = Resumed::Refusal::kOtherCert;
      return out;
    }
    if (ending != Ending::kRunning && ending != Ending::kDetached && ending != Ending::kInterrupted) {
      out.refusal = Resumed::Refusal::kEnded;
      out.ending = ending;
      return out;
    }
    out.lines = get.row().Int(2);
    Stmt up(
        db_,
        "UPDATE runs SET ending = 'running', ended_ns = NULL, detached_ns = NULL, reason = NULL, attach = attach + 1"
        " WHERE id = ? RETURNING attach");
    up.Int(1, run);
    if (up.Step() != SQLITE_ROW) return up.Err("resume run");
    out.attach = up.row().Int(0);
    up.Step();
    Stmt last(db_, "SELECT coalesce(max(seq), 0) FROM lines WHERE run_id = ?");
    last.Int(1, run);
    if (last.Step() != SQLITE_ROW) return last.Err("resume run");
    out.lastSeq = last.row().Int(0);
    // Open again: its job is running again, and its end (if it had one)
    // no longer counts.
    if (auto e = RefreshJobOf(jobs_, run); !e.ok()) return e.error();
    return out;
  }

  sys::Status Write(const Batch& batch) override {
    auto r = WriteCounted(batch);
    if (!r.ok()) return r.error();
    return {};
  }

  sys::Status ProbeWrite() override {
    std::lock_guard<std::mutex> hold(mu_);
    if (auto e = Exec("BEGIN IMMEDIATE", "probe"); !e.ok()) return e.error();
    auto e = Exec(
        "INSERT INTO runs (certname, peer, tls, started_ns) VALUES (x'', 'probe', 0, 0);"
        "DELETE FROM runs WHERE id = last_insert_rowid()",
        "probe");
    if (!e.ok()) {
      Exec("ROLLBACK", "");
      return e.error();
    }
    return Exec("COMMIT", "probe");
  }

  sys::Result<std::vector<RunDelta>> WriteCounted(const Batch& batch) override {
    std::lock_guard<std::mutex> hold(mu_);
    if (auto e = Exec("BEGIN IMMEDIATE", "write"); !e.ok()) return e.error();
    auto out = WriteLocked(batch);
    if (!out.ok()) {
      Exec("ROLLBACK", "");
      return out;
    }
    if (auto e = Exec("COMMIT", "commit"); !e.ok()) return e.error();
    return out;
  }

  sys::Result<std::vector<RunDelta>> WriteLocked(const Batch& batch) {
    if (!insertLine_) {
      // A line already stored under its number (sent again by a client
      // that resumed) stays as it was, and counts nowhere.
      insertLine_ = std::make_unique<Stmt>(
          db_, ("INSERT OR IGNORE INTO lines (" + LineColumns() + ") VALUES (?, ?, ?, ?, ?, ?, ?)").c_str());
      updateRun_ = std::make_unique<Stmt>(
          db_, "UPDATE runs SET lines = lines + ?, bytes = bytes + ?, lost_lines = lost_lines + ? WHERE id = ?");
      endRun_ = std::make_unique<Stmt>(db_,
                                       "UPDATE runs SET ending = ?1, ended_ns = ?2, detached_ns = ?3,"
                                       " reason = CASE WHEN ?1 = 'broken' THEN ?6 END"
                                       " WHERE id = ?4 AND (?5 < 0 OR attach = ?5)");
    }
    Stmt& ins = *insertLine_;
    std::vector<bool> stored(batch.lines.size());
    // Every parameter is bound for every line, and the batch's lines stay
    // put while it is written: the text is not copied first.
    for (size_t i = 0; i < batch.lines.size(); i++) {
      const Line& l = batch.lines[i];
      ins.Int(1, l.run)
          .Int(2, l.seq)
          .Int(3, static_cast<int64_t>(l.clientTime))
          .Int(4, l.receivedNs)
          .BlobInPlace(5, l.pipe)
          .BlobInPlace(6, l.text)
          .Int(7, l.echoForm);
      int rc = ins.Step();
      ins.ResetForRebind();
      if (rc != SQLITE_DONE) {
        sys::Error e = ins.Err("insert line");
        ins.Reset();
        return e;
      }
      stored[i] = sqlite3_changes(db_) > 0;
    }
    // Nothing of the batch stays bound once it is gone.
    ins.Reset();
    std::vector<RunDelta> deltas = RunDeltas(batch, &stored);
    Stmt& up = *updateRun_;
    Stmt& end = *endRun_;
    std::vector<int64_t> ended;  // runs the batch ended: their jobs change
    for (const RunDelta& d : deltas) {
      if (d.lines || d.bytes || d.lost) {
        up.Int(1, d.lines).Int(2, d.bytes).Int(3, d.lost).Int(4, d.run);
        int rc = up.Step();
        up.Reset();
        if (rc != SQLITE_DONE) return up.Err("update run");
      }
      if (!d.end) continue;
      bool detached = d.end->ending == Ending::kDetached;
      end.Text(1, EndingName(d.end->ending));
      if (detached) {
        end.Null(2).Int(3, d.end->endNs);
      } else {
        end.Int(2, d.end->endNs).Null(3);
      }
      end.Int(4, d.run).Int(5, d.attach);
      if (d.end->reason.empty()) {
        end.Null(6);
      } else {
        end.Blob(6, d.end->reason);
      }
      int rc = end.Step();
      end.Reset();
      if (rc != SQLITE_DONE) return end.Err("update run");
      if (!detached && sqlite3_changes(db_) > 0) ended.push_back(d.run);
    }
    if (auto e = RefreshJobsOf(jobs_, ended); !e.ok()) return e.error();
    for (int64_t run : batch.drops) {
      Stmt drop(db_, "DELETE FROM runs WHERE id = ? AND lines = 0 RETURNING certname, job");
      drop.Int(1, run);
      auto gone = drop.All("drop run", [](const StmtRow& r) {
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
    std::lock_guard<std::mutex> hold(mu_);
    return inTransaction("set outcome", [&]() -> sys::Status {
      Stmt s(db_, "UPDATE runs SET command = ?, exit_status = ?, signal = ?, duration_ns = ? WHERE id = ?");
      s.Blob(1, o.command);
      if (o.exitStatus) {
        s.Int(2, *o.exitStatus);
      } else {
        s.Null(2);
      }
      s.Blob(3, o.signal).Int(4, o.durationNs).Int(5, run);
      if (s.Step() != SQLITE_DONE) return s.Err("set outcome");
      if (sqlite3_changes(db_) == 0) return sys::Error("set outcome: no run " + std::to_string(run));
      // A client whose StartRun never came through names the job here.
      if (!o.job.empty() || !o.command.empty())
        if (auto placed = PlaceRun(jobs_, run, {o.job, o.command}, "set outcome"); !placed.ok()) return placed.error();
      return RefreshJobOf(jobs_, run);
    });
  }

  sys::Status SetJob(int64_t run, const JobStart& js) override {
    std::lock_guard<std::mutex> hold(mu_);
    return inTransaction("set job", [&]() -> sys::Status {
      auto placed = PlaceRun(jobs_, run, js, "set job");
      if (!placed.ok()) return placed.error();
      if (!*placed) return {};
      return RefreshJob(jobs_, **placed);
    });
  }

  sys::Result<std::vector<Job>> ListJobs(const JobFilter& f) override {
    std::lock_guard<std::mutex> hold(mu_);
    return ListJobsOf(jobs_, f);
  }

  sys::Result<JobCounts> CountJobs(int64_t nowNs) override {
    std::lock_guard<std::mutex> hold(mu_);
    return CountJobsOf(jobs_, nowNs);
  }

  sys::Result<std::vector<LateJob>> ClaimLateJobs(int64_t nowNs, int limit) override {
    std::lock_guard<std::mutex> hold(mu_);
    return ClaimLateJobsOf(jobs_, nowNs, limit);
  }

  sys::Status SetJobRule(std::string_view cert, std::string_view name, const JobRule& rule) override {
    std::lock_guard<std::mutex> hold(mu_);
    return inTransaction("set job rule", [&]() -> sys::Status { return SetRule(jobs_, cert, name, rule); });
  }

  sys::Result<std::vector<Run>> ListRuns(const RunFilter& f) override { return listRuns(f, std::nullopt); }

  sys::Result<std::optional<Run>> GetRun(int64_t id) override {
    std::lock_guard<std::mutex> hold(mu_);
    Stmt s(db_, ("SELECT " + RunColumns() + " FROM runs WHERE id = ?").c_str());
    s.Int(1, id);
    int rc = s.Step();
    if (rc == SQLITE_ROW) return std::optional<Run>(RunOf(s.row()));
    if (rc == SQLITE_DONE) return std::optional<Run>();
    return s.Err("get run");
  }

  sys::Result<std::vector<Line>> Lines(int64_t run, int64_t afterSeq, int limit) override {
    std::lock_guard<std::mutex> hold(mu_);
    Stmt s(db_, ("SELECT " + LineColumns() + " FROM lines WHERE run_id = ? AND seq > ? ORDER BY seq LIMIT ?").c_str());
    s.Int(1, run).Int(2, afterSeq).Int(3, limit);
    return s.All("read lines", LineOf);
  }

  sys::Result<std::vector<Machine>> Machines(std::string_view certPart, int limit) override {
    std::lock_guard<std::mutex> hold(mu_);
    Stmt s(db_, ("SELECT " + RunColumns() +
                 ", n FROM runs JOIN (SELECT max(id) AS latest, count(*) AS n FROM runs"
                 " WHERE ?1 = x'' OR instr(certname, ?1) > 0 GROUP BY certname) ON id = latest"
                 " ORDER BY id DESC LIMIT ?2")
                    .c_str());
    if (!s.ok()) return s.Err("list machines");
    s.Blob(1, certPart).Int(2, limit);
    return s.All("list machines", MachineOf);
  }

  sys::Result<int64_t> Prune(int64_t beforeNs, int maxRuns) override {
    std::lock_guard<std::mutex> hold(mu_);
    if (auto e = Exec("BEGIN IMMEDIATE; CREATE TEMP TABLE IF NOT EXISTS doomed (id INTEGER);"
                      " DELETE FROM doomed;",
                      "prune");
        !e.ok())
      return e.error();
    auto fail = [&](const Stmt& s) {
      Exec("ROLLBACK", "");
      return s.Err("prune");
    };
    Stmt pick(db_,
              "INSERT INTO doomed SELECT id FROM runs WHERE ended_ns IS NOT NULL AND ended_ns < ?"
              " ORDER BY ended_ns LIMIT ?");
    pick.Int(1, beforeNs).Int(2, maxRuns);
    if (pick.Step() != SQLITE_DONE) return fail(pick);
    int64_t n = sqlite3_changes(db_);
    // Their jobs' counts drop; a job left with no run goes.
    Stmt ofJobs(db_,
                "SELECT r.certname, r.job, count(*) FROM runs r JOIN doomed d ON r.id = d.id"
                " WHERE r.job IS NOT NULL GROUP BY r.certname, r.job");
    auto gone = ofJobs.All("prune", [](const StmtRow& r) {
      return std::make_pair(JobKey{r.Bytes(0), r.Bytes(1)}, r.Int(2));
    });
    if (!gone.ok()) {
      Exec("ROLLBACK", "");
      return gone.error();
    }
    if (auto e = DropJobRuns(jobs_, *gone); !e.ok()) {
      Exec("ROLLBACK", "");
      return e.error();
    }
    Stmt lines(db_, "DELETE FROM lines WHERE run_id IN (SELECT id FROM doomed)");
    if (lines.Step() != SQLITE_DONE) return fail(lines);
    Stmt runs(db_, "DELETE FROM runs WHERE id IN (SELECT id FROM doomed)");
    if (runs.Step() != SQLITE_DONE) return fail(runs);
    if (auto e = Exec("COMMIT", "prune"); !e.ok()) return e.error();
    return n;
  }

  sys::Result<int> SchemaVersion() override {
    std::lock_guard<std::mutex> hold(mu_);
    Stmt s(db_, "SELECT max(version) FROM schema_version");
    if (!s.ok() || s.Step() != SQLITE_ROW) return s.Err("schema version");
    return static_cast<int>(s.row().Int(0));
  }

  sys::Status Ping() override {
    std::lock_guard<std::mutex> hold(mu_);
    Stmt s(db_, "SELECT count(*) FROM schema_version");
    if (!s.ok() || s.Step() != SQLITE_ROW) return s.Err("ping");
    return {};
  }

  // Text is matched with SQLite's own lower(), which folds ASCII only and
  // keeps every other byte, compared as blobs: byte for byte, no wildcards.
  sys::Result<std::vector<Line>> FindLines(const LineFilter& f) override {
    // substr counts bytes in a blob, and reads no more of it than it gives.
    std::string sql = "SELECT " + LineColumns({}, f.textFrom || f.textMax ? "substr(text, ?7 + 1, ?8)" : "") +
                      " FROM lines WHERE run_id = ?1 AND seq > ?2";
    if (!f.text.empty()) sql += " AND instr(CAST(lower(text) AS BLOB), ?3) > 0";
    if (f.sinceNs) sql += " AND received_ns >= ?4";
    if (f.untilNs) sql += " AND received_ns < ?5";
    sql += f.last ? " ORDER BY seq DESC LIMIT ?6" : " ORDER BY seq LIMIT ?6";
    std::lock_guard<std::mutex> hold(mu_);
    Stmt s(db_, sql.c_str());
    if (!s.ok()) return s.Err("find lines");
    s.Int(1, f.run).Int(2, f.afterSeq).Blob(3, FoldAscii(f.text)).Int(4, f.sinceNs).Int(5, f.untilNs);
    s.Int(6, f.limit).Int(7, f.textFrom).Int(8, f.textMax ? f.textMax : INT32_MAX);
    auto out = s.All("find lines", LineOf);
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
    RunQuery q = BuildRunQuery(f, text, kSqliteDialect);
    std::lock_guard<std::mutex> hold(mu_);
    Stmt s(db_, ("SELECT " + RunColumns() + " FROM runs " + q.sql).c_str());
    if (!s.ok()) return s.Err("list runs");
    s.Bind(q.params);
    return s.All("list runs", RunOf);
  }

  std::mutex mu_;  // one statement at a time on the connection
  sqlite3* db_;
  std::unique_ptr<Stmt> insertLine_, updateRun_, endRun_;
  SqliteJobDb jobs_;
};

// Serialises opening, so that no connection of this process can come to a
// file between its creation below and the close of the descriptor that
// created it.
std::mutex opening;

// Makes the database file, mode 0640, unless it is there: the lines are the
// machines' output, not for every local user to read, and SQLite gives its
// -wal and -shm files the mode of the database file. A file that exists is
// never opened here: closing any descriptor of a file drops every POSIX lock
// this process holds on it, the locks of SQLite's own connections included,
// and another process would then take the file as unused and remove the
// write-ahead log under the collector.
sys::Status CreateIfMissing(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return sys::ErrnoError("open " + path, errno);
  int fd = sys::RetryEintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640); });
  if (fd < 0) {
    // Made by another process meanwhile: SQLite takes it from here.
    if (errno == EEXIST) return {};
    return sys::ErrnoError("open " + path, errno);
  }
  // A new file: no connection can hold a lock on it yet.
  ::close(fd);
  return {};
}

}  // namespace

sys::Result<std::unique_ptr<Store>> OpenSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  {
    std::lock_guard<std::mutex> hold(opening);
    if (auto e = CreateIfMissing(path); !e.ok()) return e.error();
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      sys::Error e("open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
      sqlite3_close_v2(db);
      return e;
    }
  }
  auto s = std::make_unique<SqliteStore>(db);
  if (auto e = s->Migrate(path); !e.ok()) return e.error();
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace store
