/*
 * Keeps the jobs table in step with the runs table. PlaceRun ties a run to its job, merges its
 * start into the job's history and derives the cadence and the due and gone times from it;
 * RefreshJob then derives the marks, the last ok and failed runs and the kind. SetRule works the
 * times out again through the same TimingOf, so a changed rule and a new start are judged alike. A
 * read here and the update that rests on it need one transaction, or the row locks of ForUpdate
 * end between the two.
 */
#include "store/job_rows.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "store/store.h"

namespace store {

namespace {

// Reads what JoinStarts writes. A piece with no leading number, or one too large for int64_t, is
// skipped and the rest still count: "5,,7" gives 5 and 7.
std::vector<int64_t> ParseStarts(std::string_view text) {
  std::vector<int64_t> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view one = text.substr(0, comma);
    int64_t v = 0;
    if (std::from_chars(one.data(), one.data() + one.size(), v).ec == std::errc()) out.push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string JoinStarts(const std::vector<int64_t>& starts) {
  std::string out;
  for (int64_t s : starts) (out.empty() ? out : out += ",") += std::to_string(s);
  return out;
}

// Whether a run failed (store::Failed), as an SQL expression that gives 1
// or 0 over the columns of runs.
std::string FailedSql(const JobDb& db) {
  return std::string("CASE WHEN (exit_status IS NOT NULL AND exit_status <> 0) OR ") +
         (db.Postgres() ? "octet_length" : "length") +
         "(signal) > 0 OR ending IN ('broken', 'cancelled', 'interrupted') THEN 1 ELSE 0 END";
}

std::string ForUpdate(const JobDb& db) { return db.Postgres() ? " FOR UPDATE" : ""; }

// Takes $1 and $2 for the key, so statements that end in it number their own values from $3 and
// pass the key first.
constexpr char kJobKey[] = " WHERE certname = $1 AND name = $2";

}  // namespace

// With a period of 60 s set by hand and a start at 1000 s, the tolerance is 15 s, so the job is
// due at 1075 s and gone kGonePeriods times 60 s after that. A job that has not started has no
// times either.
JobTiming TimingOf(int64_t lastStartNs, const Cadence& learned, int64_t setPeriodNs, bool muted) {
  int64_t period = setPeriodNs > 0 ? setPeriodNs : learned.periodNs;
  int64_t tolerance = setPeriodNs > 0 ? setPeriodNs / 4 : learned.toleranceNs;
  if (muted || period <= 0 || lastStartNs <= 0) return {};
  JobTiming t;
  t.dueNs = lastStartNs + period + tolerance;
  t.goneNs = t.dueNs + kGonePeriods * period;
  return t;
}

// Locks the run's row before the job's. The check for a job already set makes a second call
// harmless: it returns before the start is added or the run counted again.
sys::Result<std::optional<JobKey>> PlaceRun(JobDb& db, int64_t run, const JobStart& s, std::string_view what) {
  bool found = false, placed = false;
  JobKey key;
  int64_t startNs = 0;
  auto e = db.Query(what, "SELECT certname, job, started_ns FROM runs WHERE id = $1" + ForUpdate(db), {IntParam(run)},
                    [&](const Row& r) {
                      found = true;
                      placed = !r.Null(1);
                      key.cert = r.Bytes(0);
                      startNs = r.Int(2);
                    });
  if (!e.ok()) return e.error();
  if (!found) return sys::Error(std::string(what) + ": no run " + std::to_string(run));
  if (placed) return std::optional<JobKey>();
  // A run that gives no job name goes by its command; with neither there is no key, and the call
  // fails before it has written anything.
  key.name = s.job.empty() ? s.command : s.job;
  if (key.name.empty()) return sys::Error(std::string(what) + ": run " + std::to_string(run) + " names no job");
  const std::vector<SqlParam> k = {BytesParam(key.cert), BytesParam(key.name)};
  if (e = db.Query(what,
                   "UPDATE runs SET job = $1, command = CASE WHEN command = $2 THEN $3 ELSE command END WHERE id = $4",
                   {BytesParam(key.name), BytesParam(""), BytesParam(s.command), IntParam(run)});
      !e.ok())
    return e.error();
  // Makes sure the row exists before the SELECT below, which can lock and read only a row that is
  // there. An existing job keeps all its values.
  if (e = db.Query(what, "INSERT INTO jobs (certname, name) VALUES ($1, $2) ON CONFLICT DO NOTHING", k); !e.ok())
    return e.error();
  std::vector<int64_t> starts;
  int64_t setPeriod = 0, lastRun = 0, lastStart = 0;
  bool muted = false;
  e = db.Query(
      what,
      "SELECT starts, set_period_ns, muted, last_run, last_start_ns FROM jobs" + std::string(kJobKey) + ForUpdate(db),
      k, [&](const Row& r) {
        starts = ParseStarts(r.Bytes(0));
        setPeriod = r.Int(1);
        muted = r.Int(2) != 0;
        lastRun = r.Int(3);
        lastStart = r.Int(4);
      });
  if (!e.ok()) return e.error();
  // Runs may be placed out of the order they started in, so the start goes to its sorted place: 30
  // into 10,20,40 gives 10,20,30,40. Trimming then drops from the front, the oldest; a start older
  // than a full list is thus dropped at once.
  starts.insert(std::upper_bound(starts.begin(), starts.end(), startNs), startNs);
  if (starts.size() > static_cast<size_t>(kCadenceStarts)) starts.erase(starts.begin(), starts.end() - kCadenceStarts);
  Cadence c = LearnCadence(starts);
  // A run placed late but started earlier adds to the cadence without becoming the latest run. On
  // equal starts the run placed last wins.
  if (startNs >= lastStart) {
    lastStart = startNs;
    lastRun = run;
  }
  JobTiming t = TimingOf(lastStart, c, setPeriod, muted);
  e = db.Query(what,
               "UPDATE jobs SET starts = $3, period_ns = $4, tolerance_ns = $5, last_run = $6, last_start_ns = $7,"
               " due_ns = $8, gone_ns = $9, runs = runs + 1" +
                   std::string(kJobKey),
               {k[0], k[1], TextParam(JoinStarts(starts)), IntParam(c.periodNs), IntParam(c.toleranceNs),
                IntParam(lastRun), IntParam(lastStart), IntParam(t.dueNs), IntParam(t.goneNs)});
  if (!e.ok()) return e.error();
  return std::optional<JobKey>(std::move(key));
}

// Derives everything from the runs table instead of adjusting the old values, so calling it again
// changes nothing. The job's row is locked first, which makes two refreshes of one job on
// PostgreSQL take turns.
sys::Status RefreshJob(JobDb& db, const JobKey& job) {
  constexpr std::string_view what = "update job";
  const std::vector<SqlParam> k = {BytesParam(job.cert), BytesParam(job.name)};
  int64_t lastRun = 0;
  if (auto e = db.Query(what, "SELECT last_run FROM jobs" + std::string(kJobKey) + ForUpdate(db), k,
                        [&](const Row& r) { lastRun = r.Int(0); });
      !e.ok())
    return e;
  bool open = false;
  // An ending whose name is not known is taken as broken. If the run's row is no longer there, the
  // job counts as not running.
  if (auto e = db.Query(what, "SELECT ending FROM runs WHERE id = $1", {IntParam(lastRun)},
                        [&](const Row& r) { open = Open(EndingFromName(r.Bytes(0)).value_or(Ending::kBroken)); });
      !e.ok())
    return e;
  // The latest ended runs, newest first: the marks, and most often the
  // latest run that did and did not fail.
  const std::string ofJob = " FROM runs WHERE certname = $1 AND job = $2 AND ended_ns IS NOT NULL";
  std::string marks;
  int64_t runOf[2] = {0, 0}, endOf[2] = {0, 0};  // [0]: ok, [1]: failed
  if (auto e = db.Query(
          what,
          "SELECT id, ended_ns, " + FailedSql(db) + ofJob + " ORDER BY id DESC LIMIT " + std::to_string(kJobMarks), k,
          [&](const Row& r) {
            int f = r.Int(2) ? 1 : 0;
            marks.push_back(f ? 'f' : 'o');
            // Rows come newest first, so the first of each outcome is the latest one; a run id of
            // 0 means none found yet.
            if (!runOf[f]) {
              runOf[f] = r.Int(0);
              endOf[f] = r.Int(1);
            }
          });
      !e.ok())
    return e;
  // Fewer rows than the limit means that all ended runs were seen, and an outcome not among them
  // never happened: its run and time stay 0. Only a full page, such as one of nothing but 'o', can
  // hide an older failure, which is then looked up by itself.
  if (marks.size() == static_cast<size_t>(kJobMarks)) {
    for (int f : {0, 1}) {
      if (runOf[f]) continue;
      if (auto e = db.Query(what,
                            "SELECT id, ended_ns" + ofJob + " AND " + FailedSql(db) + " = " + std::to_string(f) +
                                " ORDER BY id DESC LIMIT 1",
                            k,
                            [&](const Row& r) {
                              runOf[f] = r.Int(0);
                              endOf[f] = r.Int(1);
                            });
          !e.ok())
        return e;
    }
  }
  // An open latest run outweighs the marks. Otherwise the newest mark decides: "foo" gives 1,
  // "ofo" gives 0, and so does a job with no ended run.
  int kind = open ? 2 : (!marks.empty() && marks[0] == 'f') ? 1 : 0;
  return db.Query(what,
                  "UPDATE jobs SET kind = $3, marks = $4, last_ok_run = $5, last_ok_ns = $6, last_fail_run = $7,"
                  " last_fail_ns = $8" +
                      std::string(kJobKey),
                  {k[0], k[1], IntParam(kind), TextParam(marks), IntParam(runOf[0]), IntParam(endOf[0]),
                   IntParam(runOf[1]), IntParam(endOf[1])});
}

// A run that is missing or has no job is no error: there is nothing to refresh.
sys::Status RefreshJobOf(JobDb& db, int64_t run) {
  std::optional<JobKey> key;
  if (auto e =
          db.Query("update job", "SELECT certname, job FROM runs WHERE id = $1 AND job IS NOT NULL", {IntParam(run)},
                   [&](const Row& r) {
                     key = JobKey{r.Bytes(0), r.Bytes(1)};
                   });
      !e.ok())
    return e;
  if (!key) return {};
  return RefreshJob(db, *key);
}

sys::Status RefreshJobsOf(JobDb& db, const std::vector<int64_t>& runs) {
  std::vector<JobKey> keys;
  for (int64_t run : runs)
    if (auto e =
            db.Query("update job", "SELECT certname, job FROM runs WHERE id = $1 AND job IS NOT NULL", {IntParam(run)},
                     [&](const Row& r) {
                       keys.push_back({r.Bytes(0), r.Bytes(1)});
                     });
        !e.ok())
      return e;
  auto order = [](const JobKey& a, const JobKey& b) { return std::tie(a.cert, a.name) < std::tie(b.cert, b.name); };
  // Sorting also brings equal keys together, which std::unique needs, as it drops only
  // neighbouring duplicates.
  std::sort(keys.begin(), keys.end(), order);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const JobKey& k : keys)
    if (auto e = RefreshJob(db, k); !e.ok()) return e;
  return {};
}

// Changes only the parts that the rule holds; the other keeps its stored value. The learned
// cadence is read but not written, so it is there to fall back on when the period set by hand is
// cleared.
sys::Status SetRule(JobDb& db, std::string_view cert, std::string_view name, const JobRule& rule) {
  constexpr std::string_view what = "set job rule";
  const std::vector<SqlParam> k = {BytesParam(cert), BytesParam(name)};
  bool found = false;
  Cadence learned;
  int64_t setPeriod = 0, lastStart = 0;
  bool muted = false;
  auto e = db.Query(what,
                    "SELECT period_ns, tolerance_ns, set_period_ns, muted, last_start_ns FROM jobs" +
                        std::string(kJobKey) + ForUpdate(db),
                    k, [&](const Row& r) {
                      found = true;
                      learned = {r.Int(0), r.Int(1)};
                      setPeriod = r.Int(2);
                      muted = r.Int(3) != 0;
                      lastStart = r.Int(4);
                    });
  if (!e.ok()) return e;
  if (!found) return sys::Error(std::string(what) + ": no job " + std::string(name) + " of " + std::string(cert));
  if (rule.muted) muted = *rule.muted;
  // Zero or less clears the period set by hand, and TimingOf goes back to the learned one.
  if (rule.periodNs) setPeriod = std::max<int64_t>(0, *rule.periodNs);
  // The times count from the last start, not from now, so a shorter period or an end to muting can
  // make the job late at once.
  JobTiming t = TimingOf(lastStart, learned, setPeriod, muted);
  return db.Query(what,
                  "UPDATE jobs SET set_period_ns = $3, muted = $4, due_ns = $5, gone_ns = $6" + std::string(kJobKey),
                  {k[0], k[1], IntParam(setPeriod), IntParam(muted), IntParam(t.dueNs), IntParam(t.goneNs)});
}

// Changes the count alone and leaves marks and last runs as they were. A failure returns with the
// earlier jobs already changed, for the caller's transaction to undo.
sys::Status DropJobRuns(JobDb& db, const std::vector<std::pair<JobKey, int64_t>>& gone) {
  for (const auto& [key, n] : gone) {
    const std::vector<SqlParam> k = {BytesParam(key.cert), BytesParam(key.name), IntParam(n)};
    if (auto e = db.Query("prune jobs", "UPDATE jobs SET runs = runs - $3" + std::string(kJobKey), k); !e.ok())
      return e;
    // Runs after the subtraction, so it sees the new count: 3 runs less 3 deletes the job, 3 less
    // 2 keeps it with 1.
    if (auto e = db.Query("prune jobs", "DELETE FROM jobs" + std::string(kJobKey) + " AND runs <= 0", {k[0], k[1]});
        !e.ok())
      return e;
  }
  return {};
}

}  // namespace store
