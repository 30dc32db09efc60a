/*
 * Ends detached runs whose grace has run out. The periodic thread calls sweep(), which logs what
 * SweepNow() returns; SweepNow() has the store interrupt the runs due and passes them on as
 * FailedRun values. It can also be called directly, with a clock of the caller's choosing.
 */
#include "collector/resume_grace.h"

#include <algorithm>
#include <string>
#include <utility>

#include "diag/diag.h"

namespace collector {

namespace {

// A grace of 20 s gives 5 s; 200 ms gives 50 ms, raised to 100 ms; an hour gives 15 minutes, cut
// to 10 s.
std::chrono::nanoseconds Every(int64_t graceNs) {
  return std::chrono::nanoseconds(std::clamp<int64_t>(graceNs / 4, 100000000, 10000000000));
}

}  // namespace

ResumeGrace::ResumeGrace(store::Store* store, int64_t graceNs, std::function<void(FailedRun)> interrupted,
                         std::function<int64_t()> now)
    : store_(store),
      graceNs_(graceNs),
      interrupted_(std::move(interrupted)),
      now_(std::move(now)),
      periodic_(Every(graceNs), sys::Periodic::First::kAfterPeriod, [this] { sweep(); }) {}

ResumeGrace::~ResumeGrace() = default;

// The store has already ended the runs when the callback hears of them. On a store error no
// callback is made.
sys::Result<int64_t> ResumeGrace::SweepNow() {
  auto runs = store_->InterruptDetached(now_() - graceNs_);
  if (!runs.ok()) return runs.error();
  for (store::Run& r : *runs) {
    FailedRun f;
    f.run = r.id;
    f.cert = std::move(r.cert);
    f.ending = store::Ending::kInterrupted;
    // What its client told of its command before it went, if anything.
    if (!r.command.empty() || r.exitStatus || !r.signal.empty())
      f.outcome = store::Outcome{std::move(r.command), r.exitStatus, std::move(r.signal), r.durationNs};
    // Calling an empty std::function throws, so a missing hook is skipped.
    if (interrupted_) interrupted_(std::move(f));
  }
  return static_cast<int64_t>(runs->size());
}

void ResumeGrace::sweep() {
  auto n = SweepNow();
  if (!n.ok()) {
    diag::Report("resume grace: " + n.error().message());
  } else if (*n > 0) {
    diag::Report(std::to_string(*n) + (*n == 1 ? " detached run" : " detached runs") +
                 " not resumed in time, now ended as interrupted");
  }
}

}  // namespace collector
