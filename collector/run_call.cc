/*
 * Carries a unary call about one run from its message to its answer. OnMessage decodes,
 * OnHalfClose checks the run against those served on this connection and starts the write, and
 * OnNotify answers once the ticket is done. A refusal at an earlier step sets refused_, which
 * turns the later input steps into no-ops.
 */
#include "collector/run_call.h"

#include <algorithm>
#include <climits>

#include "engine/stream.h"
#include "rpc/protocol.h"

namespace collector {

RunCall::RunCall(engine::Stream& stream, IngestRouter& router, std::optional<std::string> cert, Names names, bool takes)
    : stream_(stream),
      router_(router),
      tag_(router.loop()->Register(this)),
      cert_(std::move(cert)),
      names_(names),
      takes_(takes) {}

// Ends the registration made in the constructor, so that the loop keeps no tag for a destroyed
// call.
RunCall::~RunCall() { router_.loop()->Unregister(tag_); }

void RunCall::OnMessage(std::string_view body, int64_t wireBytes) {
  // Comes before the checks, so the bytes of a message that is then ignored are accounted for too.
  stream_.Taken(wireBytes);
  if (refused_) return;
  if (decoded_) return refuse(rpc::kInternal, std::string("more than one ") + names_.message, "decode");
  if (!decode(body)) return refuse(rpc::kInternal, std::string("failed to decode ") + names_.message, "decode");
  decoded_ = true;
}

void RunCall::OnBadInput(engine::BadInput why, std::string_view) {
  if (why == engine::BadInput::kTruncated)
    return refuse(rpc::kInternal, "the stream ended inside a message", "truncated");
  refuse(rpc::kInternal, std::string("failed to decode ") + names_.message, "decode");
}

void RunCall::refuse(int code, const std::string& desc, std::string_view reason) {
  // The first refusal wins: a second would count, log and finish the stream again.
  if (refused_) return;
  refused_ = true;
  router_.context().metrics->Count("stream", "refused", reason);
  router_.context().log->Line(std::string(names_.call) + " from " + stream_.connection().peer.address + ": " + desc);
  stream_.StopReading();
  stream_.Finish(code, desc);
}

void RunCall::OnHalfClose() {
  if (refused_) return;
  if (!decoded_) return refuse(rpc::kInternal, std::string("no ") + names_.message, "decode");
  const uint64_t sent = run();
  // Ids are unsigned in the message but signed here. Capping turns 2^64-1 into INT64_MAX, where a
  // bare cast would give -1; the refusal below still quotes the number as sent.
  const int64_t id = static_cast<int64_t>(std::min<uint64_t>(sent, INT64_MAX));
  // Declared out here because `served` may point into it until write() returns.
  std::optional<IngestRouter::ServedRun> taken;
  const IngestRouter::ServedRun* served = nullptr;
  if (takes_) {
    taken = router_.TakeServedRun(id);
    if (taken) served = &*taken;
  } else {
    served = router_.FindServedRun(id);
  }
  if (served == nullptr)
    return refuse(rpc::kPermissionDenied, "run " + std::to_string(sent) + " was not sent on this connection",
                  "not_served");
  // (A client that names no certname here is one from before the name
  // went with the call; the connection is its proof.)
  if (cert_ && *cert_ != served->cert)
    return refuse(rpc::kPermissionDenied, "run " + std::to_string(id) + " was sent under another certname",
                  "not_served");
  // Null when write() refused; OnNotify then has nothing to answer.
  stored_ = write(id, *served);
}

void RunCall::OnNotify() {
  if (stored_ == nullptr) return;
  OutcomeTicket::Result r = stored_->Poll();
  // A notification may come before the result is there; the ticket is kept for the next one.
  if (!r.done) return;
  // Dropped before answering, so a later notification cannot answer twice.
  stored_.reset();
  if (!r.failed.ok()) {
    // The store's own error goes to the log; the client gets the general text.
    router_.context().log->Line(std::string(names_.call) + " from " + stream_.connection().peer.address + ": cannot " +
                                names_.storing + ": " + r.failed.error().message());
    stream_.Finish(rpc::kUnavailable, std::string("cannot ") + names_.storing);
  } else {
    stream_.SendMessage("");
  }
}

}  // namespace collector
