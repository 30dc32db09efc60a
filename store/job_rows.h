// Jobs as both stores keep them: the statements behind SetJob, a run's end,
// SetOutcome, SetJobRule and Prune, written once over JobDb (the store's own
// way of running a statement), so that the stores cannot come to disagree.
//
// A job's row (table jobs, keyed by certname and name) keeps what its state
// is judged by, so that readers take a few rows through an index instead of
// every run of every job:
//   starts         its recent starts (server time, ns), oldest first, at most
//                  kCadenceStarts, as decimal numbers joined by ','
//   period_ns, tolerance_ns   the cadence learned from them
//   set_period_ns  the period set by hand (0: none); muted (0 or 1)
//   last_run, last_start_ns   the run with the latest start
//   last_ok_run/_ns, last_fail_run/_ns   the latest ended runs that did not
//                  and did fail, and when they ended
//   marks          the outcomes of its latest ended runs, newest first
//   kind           what the state is, time aside: 2 running (its latest run
//                  is open), 1 failed (its latest ended run failed), 0 ok
//   due_ns         when its next start becomes late (0: never)
//   gone_ns        when it becomes gone (0: never)
//   claimed_ns     the start whose lateness was handed out (ClaimLateJobs)
//   runs           its runs still stored
// The marks, the last ok and failed runs and the kind are worked out again
// from the job's runs (through runs_by_job) whenever one of its runs ends,
// is resumed or gets its outcome: a run that ends answered and then tells
// of exit status 3 has one mark, 'f', and never two.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/job.h"
#include "store/row.h"
#include "store/run_query.h"
#include "sys/result.h"

namespace store {

// How a store runs one statement for the jobs code, inside whatever
// transaction the store has begun.
class JobDb {
 public:
  virtual ~JobDb() = default;
  // Runs `sql`, its placeholders written $1, $2, ..., each row of its result
  // handed to `row`.
  virtual sys::Status Query(std::string_view what, const std::string& sql, const std::vector<SqlParam>& params,
                            const std::function<void(const Row&)>& row = nullptr) = 0;
  // PostgreSQL: several collectors share the rows, which are locked before
  // they are read to be changed; SQLite writes one transaction at a time.
  virtual bool Postgres() const = 0;
};

inline SqlParam IntParam(int64_t v) { return {SqlParam::Kind::kInt, v, {}}; }
inline SqlParam BytesParam(std::string_view v) { return {SqlParam::Kind::kBytes, 0, std::string(v)}; }
inline SqlParam TextParam(std::string_view v) { return {SqlParam::Kind::kText, 0, std::string(v)}; }

struct JobKey {
  std::string cert, name;
  bool operator==(const JobKey&) const = default;
};

// When a job whose latest start is `lastStartNs` becomes late and gone: its
// period is the one set by hand, else the learned one; none, or muted,
// gives 0 for both (never). A period set by hand is given a quarter of it
// as its tolerance.
struct JobTiming {
  int64_t dueNs = 0;
  int64_t goneNs = 0;
};
JobTiming TimingOf(int64_t lastStartNs, const Cadence& learned, int64_t setPeriodNs, bool muted);

// Places the run in its job as SetJob does (`what` names the caller in
// errors); nothing when it had one already. The job is not worked out
// again here: RefreshJob.
sys::Result<std::optional<JobKey>> PlaceRun(JobDb& db, int64_t run, const JobStart& s, std::string_view what);

// Works the job's marks, last ok and failed runs and kind out again from
// its runs.
sys::Status RefreshJob(JobDb& db, const JobKey& job);
// The same for the job of `run`, if it has one.
sys::Status RefreshJobOf(JobDb& db, int64_t run);

// The same for the jobs of `runs`, each once, in the order of their keys
// (so that writers sharing PostgreSQL lock jobs in one order).
sys::Status RefreshJobsOf(JobDb& db, const std::vector<int64_t>& runs);

// SetJobRule.
sys::Status SetRule(JobDb& db, std::string_view cert, std::string_view name, const JobRule& rule);

// Runs of jobs that went (pruned, dropped): each job's count drops by its
// number, and a job left with no run goes too.
sys::Status DropJobRuns(JobDb& db, const std::vector<std::pair<JobKey, int64_t>>& gone);

}  // namespace store
