/*
 * Finds overdue jobs in the store, passes them to a callback and refreshes the job gauges. The
 * periodic timer calls sweep, which runs SweepNow and logs its error; SweepNow can also be called
 * directly. Within a pass, claiming comes before counting, and a failed claim skips the count.
 */
#include "collector/late_jobs.h"

#include <string>
#include <utility>

#include "diag/diag.h"

namespace collector {

LateJobs::LateJobs(store::Store* store, metrics::Metrics* metrics, std::function<void(FailedRun)> late,
                   std::function<int64_t()> now, std::chrono::nanoseconds every)
    : store_(store),
      metrics_(metrics),
      late_(std::move(late)),
      now_(std::move(now)),
      periodic_(every, sys::Periodic::First::kAfterPeriod, [this] { sweep(); }) {}

LateJobs::~LateJobs() = default;

sys::Result<int64_t> LateJobs::SweepNow() {
  const int64_t now = now_();
  int64_t told = 0;
  if (late_) {
    auto jobs = store_->ClaimLateJobs(now, kClaimLimit);
    if (!jobs.ok()) return jobs.error();
    for (store::LateJob& j : *jobs) {
      FailedRun f;
      f.run = j.lastRun;
      f.cert = std::move(j.cert);
      f.job = std::move(j.name);
      f.startNs = j.lastStartNs;
      f.late = true;
      late_(std::move(f));
      told++;
    }
  }
  const int64_t countEvery = std::chrono::nanoseconds(kCountEvery).count();
  // With the last count at 1200 s, a pass at 1201 s skips this and one at 1215 s counts again,
  // since 15 s have passed.
  if (metrics_ != nullptr && (countedNs_ == 0 || now - countedNs_ >= countEvery)) {
    auto counts = store_->CountJobs(now);
    if (!counts.ok()) return counts.error();
    metrics_->SetJobs(*counts);
    // Set only after a successful count, so a failed one is tried again at the next pass.
    countedNs_ = now;
  }
  return told;
}

void LateJobs::sweep() {
  auto n = SweepNow();
  if (!n.ok()) diag::Report("late jobs: " + n.error().message());
}

}  // namespace collector
