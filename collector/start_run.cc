#include "collector/start_run.h"

#include <algorithm>
#include <climits>

#include "engine/stream.h"
#include "rpc/protocol.h"
#include "rpc/run_end.h"

namespace collector {

StartRun::StartRun(engine::Stream& stream, IngestRouter& router, std::optional<std::string> cert)
    : stream_(stream), router_(router), tag_(router.loop()->Register(this)), cert_(std::move(cert)) {}

StartRun::~StartRun() { router_.loop()->Unregister(tag_); }

void StartRun::OnMessage(std::string_view body, int64_t wireBytes) {
  stream_.Taken(wireBytes);
  if (refused_) return;
  if (runStart_) return refuse(rpc::kInternal, "more than one RunStart", "decode");
  rpc::RunStart start;
  if (!rpc::DecodeRunStart(body, &start)) return refuse(rpc::kInternal, "failed to decode RunStart", "decode");
  runStart_ = std::move(start);
}

void StartRun::OnBadInput(engine::BadInput why, std::string_view) {
  if (why == engine::BadInput::kTruncated)
    return refuse(rpc::kInternal, "the stream ended inside a message", "truncated");
  refuse(rpc::kInternal, "failed to decode RunStart", "decode");
}

void StartRun::refuse(int code, const std::string& desc, std::string_view reason) {
  if (refused_) return;
  refused_ = true;
  router_.context().metrics->Count("stream", "refused", reason);
  router_.context().log->Line("StartRun from " + stream_.connection().peer.address + ": " + desc);
  stream_.StopReading();
  stream_.Finish(code, desc);
}

void StartRun::OnHalfClose() {
  if (refused_) return;
  if (!runStart_) return refuse(rpc::kInternal, "no RunStart", "decode");
  const int64_t run = static_cast<int64_t>(std::min<uint64_t>(runStart_->run, INT64_MAX));
  // Looked at, not taken: the run's outcome comes later on this connection.
  const IngestRouter::ServedRun* served = router_.FindServedRun(run);
  // As for the outcome, only the client that sent the run may place it.
  if (served == nullptr)
    return refuse(rpc::kPermissionDenied, "run " + std::to_string(runStart_->run) + " was not sent on this connection",
                  "not_served");
  if (cert_ && *cert_ != served->cert)
    return refuse(rpc::kPermissionDenied, "run " + std::to_string(run) + " was sent under another certname",
                  "not_served");
  store::JobStart job{std::move(runStart_->job), rpc::CommandText(runStart_->command)};
  placed_ = router_.context().writer->SetJob(run, std::move(job), router_.loop(), tag_);
}

void StartRun::OnNotify() {
  if (placed_ == nullptr) return;
  OutcomeTicket::Result r = placed_->Poll();
  if (!r.done) return;
  placed_.reset();
  if (!r.failed.ok()) {
    router_.context().log->Line("StartRun from " + stream_.connection().peer.address +
                                ": cannot place the run in its job: " + r.failed.error().message());
    stream_.Finish(rpc::kUnavailable, "cannot place the run in its job");
  } else {
    stream_.SendMessage("");
  }
}

}  // namespace collector
