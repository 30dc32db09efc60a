/*
 * Queues the decoded job and command text with the writer, whose ticket wakes this call under its
 * tag.
 */
#include "collector/start_run.h"

#include "rpc/run_end.h"

namespace collector {

std::shared_ptr<OutcomeTicket> StartRun::write(int64_t run, const IngestRouter::ServedRun&) {
  store::JobStart job{std::move(runStart_.job), rpc::CommandText(runStart_.command)};
  return router().context().writer->SetJob(run, std::move(job), router().loop(), tag());
}

}  // namespace collector
