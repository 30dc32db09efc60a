#include "collector/end_run.h"

#include <algorithm>
#include <climits>

#include "engine/stream.h"
#include "rpc/protocol.h"

namespace collector {

EndRun::EndRun(engine::Stream& stream, IngestRouter& router, std::optional<std::string> cert)
    : stream_(stream), router_(router), tag_(router.loop()->Register(this)), cert_(std::move(cert)) {}

EndRun::~EndRun() { router_.loop()->Unregister(tag_); }

void EndRun::OnMessage(std::string_view body, int64_t wireBytes) {
  stream_.Taken(wireBytes);
  if (refused_) return;
  if (runEnd_) return refuse(rpc::kInternal, "more than one RunEnd", "decode");
  rpc::RunEnd end;
  if (!rpc::DecodeRunEnd(body, &end)) return refuse(rpc::kInternal, "failed to decode RunEnd", "decode");
  runEnd_ = std::move(end);
}

void EndRun::OnBadInput(engine::BadInput why, std::string_view) {
  if (why == engine::BadInput::kTruncated)
    return refuse(rpc::kInternal, "the stream ended inside a message", "truncated");
  refuse(rpc::kInternal, "failed to decode RunEnd", "decode");
}

void EndRun::refuse(int code, const std::string& desc, std::string_view reason) {
  if (refused_) return;
  refused_ = true;
  router_.context().metrics->Count("stream", "refused", reason);
  router_.context().log->Line("EndRun from " + stream_.connection().peer.address + ": " + desc);
  stream_.StopReading();
  stream_.Finish(code, desc);
}

void EndRun::OnHalfClose() {
  if (refused_) return;
  if (!runEnd_) return refuse(rpc::kInternal, "no RunEnd", "decode");
  const int64_t run = static_cast<int64_t>(std::min<uint64_t>(runEnd_->run, INT64_MAX));
  std::optional<IngestRouter::ServedRun> served = router_.TakeServedRun(run);
  // Only the client that sent the run may say how its command ended, and
  // only once: the run's id alone proves nothing.
  if (!served)
    return refuse(rpc::kPermissionDenied, "run " + std::to_string(runEnd_->run) + " was not sent on this connection",
                  "not_served");
  // (A client that names no certname here is one from before the name
  // went with the end; the connection is its proof.)
  if (cert_ && *cert_ != served->cert)
    return refuse(rpc::kPermissionDenied, "run " + std::to_string(run) + " was sent under another certname",
                  "not_served");
  if (served->ending == store::Ending::kRunning)
    return refuse(rpc::kFailedPrecondition, "run " + std::to_string(run) + " has not ended", "early");
  store::Outcome o;
  o.command = rpc::CommandText(runEnd_->command);
  o.exitStatus = runEnd_->exitStatus;
  o.signal = runEnd_->signal;
  o.durationNs = static_cast<int64_t>(std::min<uint64_t>(runEnd_->durationNs, INT64_MAX));
  o.job = runEnd_->job;
  const ServeContext& ctx = router_.context();
  // A stream that broke or was cancelled was counted, and told to the hook,
  // at its end; an answered run fails by its outcome, once that is kept.
  std::optional<FailedRun> failed;
  if (served->ending == store::Ending::kAnswered && store::Failed(served->ending, o))
    failed = FailedRun{run, served->cert, served->ending, o};
  outcome_ = ctx.writer->SetOutcome(run, std::move(o), router_.loop(), tag_, std::move(failed));
}

void EndRun::OnNotify() {
  if (outcome_ == nullptr) return;
  OutcomeTicket::Result r = outcome_->Poll();
  if (!r.done) return;
  outcome_.reset();
  if (!r.failed.ok()) {
    router_.context().log->Line("EndRun from " + stream_.connection().peer.address +
                                ": cannot store the outcome: " + r.failed.error().message());
    stream_.Finish(rpc::kUnavailable, "cannot store the outcome");
  } else {
    stream_.SendMessage("");
  }
}

}  // namespace collector
