// Jobs as the readers and the late sweep take them, for both stores: a few
// small queries, each ordered and limited through an index of the jobs
// table (job_rows.h), merged here. A job's state depends on the time it is
// judged at, so no index can hold it; what can be indexed is its kind
// (running, failed or ok, time aside), by latest start, and when it becomes
// late (due_ns) and gone (gone_ns). A jobs page of 100 rows out of 200,000
// jobs then reads a few hundred rows, not every job.
#pragma once

#include <cstdint>
#include <vector>

#include "store/job.h"
#include "store/job_rows.h"
#include "sys/result.h"

namespace store {

// The state of a job of `kind` (job_rows.h) at `nowNs`.
JobState StateAt(int64_t kind, int64_t dueNs, int64_t goneNs, int64_t nowNs);

sys::Result<std::vector<Job>> ListJobsOf(JobDb& db, const JobFilter& f);
sys::Result<JobCounts> CountJobsOf(JobDb& db, int64_t nowNs);
// Claims as ClaimLateJobs does, in one statement.
sys::Result<std::vector<LateJob>> ClaimLateJobsOf(JobDb& db, int64_t nowNs, int limit);

}  // namespace store
