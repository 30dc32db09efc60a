// How long a detached run waits for its client to resume it. A run whose
// stream broke, or whose collector stopped or died, is detached: its client
// may take it up again on a new stream, here or on another collector of the
// same database. One that nobody resumes within the grace is interrupted
// after all, and only then is it a failure (the hook hears of it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "collector/failure_hook.h"
#include "store/store.h"
#include "sys/periodic.h"

namespace collector {

class ResumeGrace {
 public:
  // Every so often (a quarter of the grace, from a tenth of a second to ten
  // seconds apart) interrupts the runs of `store` detached longer than
  // `graceNs` ago and hands each to `interrupted` (the failure hook).
  // Failures are logged and tried again at the next turn. `store` must
  // outlive this; `now` is the clock (nanoseconds since the epoch).
  ResumeGrace(store::Store* store, int64_t graceNs, std::function<void(FailedRun)> interrupted,
              std::function<int64_t()> now = store::NowNs);
  ~ResumeGrace();
  ResumeGrace(const ResumeGrace&) = delete;
  ResumeGrace& operator=(const ResumeGrace&) = delete;

  // One pass: returns how many runs were interrupted.
  sys::Result<int64_t> SweepNow();

 private:
  void sweep();

  store::Store* store_;
  const int64_t graceNs_;
  const std::function<void(FailedRun)> interrupted_;
  const std::function<int64_t()> now_;
  sys::Periodic periodic_;  // last: its thread uses the rest
};

}  // namespace collector
