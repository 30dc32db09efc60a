#include "store/jobs_query.h"

#include <algorithm>
#include <set>

#include "store/store.h"

namespace store {

namespace {

constexpr int64_t kRunning = 2, kFailed = 1, kOk = 0;

constexpr char kJobColumns[] =
    "certname, name, runs, last_run, last_start_ns, last_ok_run, last_ok_ns, last_fail_run, last_fail_ns,"
    " CASE WHEN set_period_ns > 0 THEN set_period_ns ELSE period_ns END, set_period_ns, muted, due_ns, marks, kind,"
    " gone_ns";

Job JobOf(const Row& r, int64_t nowNs) {
  Job j;
  j.cert = r.Bytes(0);
  j.name = r.Bytes(1);
  j.runs = r.Int(2);
  j.lastRun = r.Int(3);
  j.lastStartNs = r.Int(4);
  j.lastOkRun = r.Int(5);
  j.lastOkNs = r.Int(6);
  j.lastFailRun = r.Int(7);
  j.lastFailNs = r.Int(8);
  j.periodNs = r.Int(9);
  j.periodSet = r.Int(10) > 0;
  j.muted = r.Int(11) != 0;
  j.dueNs = r.Int(12);
  j.marks = r.Bytes(13);
  j.state = StateAt(r.Int(14), j.dueNs, r.Int(15), nowNs);
  return j;
}

// The index a query is to take, in SQLite, whose planner would otherwise
// walk jobs_by_kind to spare a sort of the few rows the other gives.
std::string From(const JobDb& db, std::string_view index) {
  return db.Postgres() ? " FROM jobs" : " FROM jobs INDEXED BY " + std::string(index);
}

// The reader's filters as SQL conditions, their parameters after `params`.
std::string Filters(const JobDb& db, const JobFilter& f, std::vector<SqlParam>& params) {
  std::string sql;
  auto next = [&](SqlParam p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  };
  if (!f.cert.empty()) {
    std::string at = next(BytesParam(f.cert));
    sql += db.Postgres() ? " AND position(" + at + " in certname) > 0" : " AND instr(certname, " + at + ") > 0";
  }
  if (!f.text.empty()) {
    if (db.Postgres()) {
      std::string at = next(TextParam(EscapedTextPattern(f.text)));
      sql += " AND (encode(certname, 'escape') ~ " + at + " OR encode(name, 'escape') ~ " + at + ")";
    } else {
      std::string at = next(BytesParam(FoldAscii(f.text)));
      sql += " AND (instr(CAST(lower(certname) AS BLOB), " + at + ") > 0 OR instr(CAST(lower(name) AS BLOB), " + at +
             ") > 0)";
    }
  }
  return sql;
}

bool Newer(const Job& a, const Job& b) {
  return a.lastStartNs != b.lastStartNs ? a.lastStartNs > b.lastStartNs : a.lastRun > b.lastRun;
}

}  // namespace

JobState StateAt(int64_t kind, int64_t dueNs, int64_t goneNs, int64_t nowNs) {
  if (kind == kRunning) return JobState::kRunning;
  if (goneNs > 0 && nowNs >= goneNs) return JobState::kGone;
  if (dueNs > 0 && nowNs >= dueNs) return JobState::kLate;
  return kind == kFailed ? JobState::kFailed : JobState::kOk;
}

sys::Result<std::vector<Job>> ListJobsOf(JobDb& db, const JobFilter& f) {
  const int64_t now = f.nowNs;
  const int limit = std::max(f.limit, 0);
  // Each part of the page: the jobs `where` picks (with $1 the time, $2 the
  // limit), latest start first.
  auto part = [&](std::string_view index, const std::string& where) -> sys::Result<std::vector<Job>> {
    std::vector<SqlParam> params = {IntParam(now), IntParam(limit)};
    const std::string order = " ORDER BY last_start_ns DESC, last_run DESC";
    std::string pick = " WHERE " + where + Filters(db, f, params) + order + " LIMIT $2";
    // The rows picked from the index alone, then read: both databases
    // would read every row they sort.
    std::string sql = db.Postgres() ? std::string("SELECT ") + kJobColumns +
                                          " FROM jobs JOIN (SELECT certname AS c, name AS n FROM jobs" + pick +
                                          ") p ON certname = p.c AND name = p.n" + order
                                    : std::string("SELECT ") + kJobColumns + " FROM jobs WHERE rowid IN (SELECT rowid" +
                                          From(db, index) + pick + ")" + order;
    std::vector<Job> out;
    if (auto e = db.Query("list jobs", sql, params, [&](const Row& r) { out.push_back(JobOf(r, now)); }); !e.ok())
      return e.error();
    return out;
  };
  // Overdue, the running aside: the arithmetic keeps SQLite off jobs_gone
  // for the bound that most jobs meet.
  const std::string late = "due_ns > 0 AND due_ns <= $1 AND gone_ns - $1 > 0 AND kind <> 2";
  const std::string notOverdue = " AND (due_ns = 0 OR due_ns > $1)";
  auto wants = [&](JobState s) { return !f.state || *f.state == s; };
  std::vector<Job> out;
  if (wants(JobState::kFailed) || wants(JobState::kLate)) {
    // Failed and late share the first place; a failed job overdue comes
    // from both queries, and is taken once.
    std::vector<Job> first;
    if (wants(JobState::kFailed)) {
      auto got =
          part("jobs_by_kind", "kind = 1 AND (gone_ns = 0 OR gone_ns > $1)" + (f.state ? notOverdue : std::string()));
      if (!got.ok()) return got.error();
      first = std::move(*got);
    }
    if (wants(JobState::kLate)) {
      auto got = part("jobs_due", late);
      if (!got.ok()) return got.error();
      first.insert(first.end(), got->begin(), got->end());
    }
    std::stable_sort(first.begin(), first.end(), Newer);
    std::set<std::pair<std::string, std::string>> seen;
    for (Job& j : first)
      if (seen.insert({j.cert, j.name}).second) out.push_back(std::move(j));
  }
  const std::pair<JobState, std::pair<const char*, std::string>> rest[] = {
      {JobState::kRunning, {"jobs_by_kind", "kind = 2"}},
      {JobState::kOk, {"jobs_by_kind", "kind = 0" + notOverdue}},
      {JobState::kGone, {"jobs_gone", "gone_ns > 0 AND gone_ns <= $1 AND kind <> 2"}},
  };
  for (const auto& [state, query] : rest) {
    if (!wants(state) || out.size() >= static_cast<size_t>(limit)) continue;
    auto got = part(query.first, query.second);
    if (!got.ok()) return got.error();
    out.insert(out.end(), got->begin(), got->end());
  }
  if (f.state) std::erase_if(out, [&](const Job& j) { return j.state != *f.state; });
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

sys::Result<JobCounts> CountJobsOf(JobDb& db, int64_t nowNs) {
  int64_t ofKind[3] = {0, 0, 0};
  if (auto e = db.Query("count jobs", "SELECT kind, count(*) FROM jobs GROUP BY kind", {},
                        [&](const Row& r) {
                          int64_t k = r.Int(0);
                          if (k >= 0 && k < 3) ofKind[k] += r.Int(1);
                        });
      !e.ok())
    return e.error();
  // Of those not running, the overdue: late, or gone past that.
  JobCounts c;
  c.running = ofKind[kRunning];
  int64_t overdue[2] = {0, 0};  // of kind ok, failed
  if (auto e = db.Query("count jobs",
                        "SELECT kind, CASE WHEN gone_ns <= $1 THEN 1 ELSE 0 END, count(*)" + From(db, "jobs_due") +
                            " WHERE due_ns > 0 AND due_ns <= $1 AND kind <> 2 GROUP BY 1, 2",
                        {IntParam(nowNs)},
                        [&](const Row& r) {
                          int64_t k = r.Int(0), n = r.Int(2);
                          if (k == kOk || k == kFailed) overdue[k] += n;
                          (r.Int(1) ? c.gone : c.late) += n;
                        });
      !e.ok())
    return e.error();
  c.ok = ofKind[kOk] - overdue[kOk];
  c.failed = ofKind[kFailed] - overdue[kFailed];
  return c;
}

sys::Result<std::vector<LateJob>> ClaimLateJobsOf(JobDb& db, int64_t nowNs, int limit) {
  // Late (not gone, not running) and not handed out for its latest start.
  const std::string late =
      " WHERE due_ns > 0 AND due_ns <= $1 AND gone_ns - $1 > 0 AND kind <> 2"
      " AND claimed_ns < last_start_ns ORDER BY due_ns LIMIT $2";
  const std::string got =
      " certname, name, last_run, last_start_ns,"
      " CASE WHEN set_period_ns > 0 THEN set_period_ns ELSE period_ns END, due_ns";
  // PostgreSQL: rows another collector is claiming are skipped, and those
  // it claimed fail the condition once it commits.
  std::string sql = db.Postgres()
                        ? "UPDATE jobs SET claimed_ns = jobs.last_start_ns FROM (SELECT certname AS c, name AS n"
                          " FROM jobs" +
                              late + " FOR UPDATE SKIP LOCKED) l WHERE certname = l.c AND name = l.n RETURNING" + got
                        : "UPDATE jobs SET claimed_ns = last_start_ns WHERE rowid IN (SELECT rowid" +
                              From(db, "jobs_due") + late + ") RETURNING" + got;
  std::vector<LateJob> out;
  if (auto e = db.Query("claim late jobs", sql, {IntParam(nowNs), IntParam(limit)},
                        [&](const Row& r) {
                          out.push_back({r.Bytes(0), r.Bytes(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5)});
                        });
      !e.ok())
    return e.error();
  return out;
}

}  // namespace store
