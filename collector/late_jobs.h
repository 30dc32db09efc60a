// Jobs whose next start is overdue. Once a second the store is asked for
// the jobs late now that nobody was told of yet (each lateness is claimed
// once, whichever collector of a shared store asks), and each goes to the
// failure hook as a late alert; every 15 seconds the same pass counts the
// jobs in each state for /metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "collector/failure_hook.h"
#include "metrics/metrics.h"
#include "store/store.h"
#include "sys/periodic.h"

namespace collector {

class LateJobs {
 public:
  // At most this many late jobs are claimed in one pass; more wait for the
  // next.
  static constexpr int kClaimLimit = 100;
  static constexpr std::chrono::seconds kEvery{1};
  static constexpr std::chrono::seconds kCountEvery{15};

  // Passes every `every` over `store`. `late` (the failure hook) is handed
  // each late job; unset, none is claimed (another collector sharing the
  // store may have a hook to tell). Failures are logged and tried again at
  // the next pass. `store` and `metrics` must outlive this; `now` is the
  // clock (nanoseconds since the epoch).
  LateJobs(store::Store* store, metrics::Metrics* metrics, std::function<void(FailedRun)> late,
           std::function<int64_t()> now = store::NowNs, std::chrono::nanoseconds every = kEvery);
  ~LateJobs();
  LateJobs(const LateJobs&) = delete;
  LateJobs& operator=(const LateJobs&) = delete;

  // One pass: claims and hands out the late jobs, and counts the jobs when
  // kCountEvery has passed since the last count (by `now`). Returns how many
  // late jobs were handed out.
  sys::Result<int64_t> SweepNow();

 private:
  void sweep();

  store::Store* store_;
  metrics::Metrics* metrics_;
  const std::function<void(FailedRun)> late_;
  const std::function<int64_t()> now_;
  int64_t countedNs_ = 0;   // when the jobs were last counted; 0: never
  sys::Periodic periodic_;  // last: its thread uses the rest
};

}  // namespace collector
