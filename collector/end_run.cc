#include "collector/end_run.h"

#include <algorithm>
#include <climits>

#include "rpc/protocol.h"

namespace collector {

std::shared_ptr<OutcomeTicket> EndRun::write(int64_t run, const IngestRouter::ServedRun& served) {
  // Only once the run's stream is over: the outcome is told once.
  if (served.ending == store::Ending::kRunning) {
    refuse(rpc::kFailedPrecondition, "run " + std::to_string(run) + " has not ended", "early");
    return nullptr;
  }
  store::Outcome o;
  o.command = rpc::CommandText(runEnd_.command);
  o.exitStatus = runEnd_.exitStatus;
  o.signal = runEnd_.signal;
  o.durationNs = static_cast<int64_t>(std::min<uint64_t>(runEnd_.durationNs, INT64_MAX));
  o.job = runEnd_.job;
  // A stream that broke or was cancelled was counted, and told to the hook,
  // at its end; an answered run fails by its outcome, once that is kept.
  std::optional<FailedRun> failed;
  if (served.ending == store::Ending::kAnswered && store::Failed(served.ending, o))
    failed = FailedRun{run, served.cert, served.ending, o};
  return router().context().writer->SetOutcome(run, std::move(o), router().loop(), tag(), std::move(failed));
}

}  // namespace collector
