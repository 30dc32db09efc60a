/*
 * Sends each stream of a connection to the class for its path and keeps the list of runs that
 * connection carried. RunServed adds an entry, OutcomeDue and RunEnded update it, and
 * TakeServedRun removes it, so that an outcome can be claimed once. The list stays sorted by run
 * id, which the lookups rely on.
 */
#include "collector/ingest.h"

#include <algorithm>

#include "collector/end_run.h"
#include "collector/send_log.h"
#include "collector/start_run.h"
#include "engine/stream.h"
#include "rpc/protocol.h"
#include "text/escape.h"

namespace collector {

std::unique_ptr<engine::Router> Ingest::NewRouter(const engine::ConnectionInfo&, engine::EventLoop* loop) {
  return std::make_unique<IngestRouter>(context_, loop);
}

std::unique_ptr<engine::Call> IngestRouter::Open(engine::Stream& stream, const engine::Request& request) {
  if (request.path == rpc::kSendLogPath) return SendLog::Open(stream, *this, request);
  // One small message about a run of this connection; no run of its own.
  const std::string* cert = request.Find(rpc::kCertKey);
  // A missing certname is passed on as nullopt, which keeps it apart from one that was sent empty.
  if (request.path == rpc::kEndRunPath)
    return std::make_unique<EndRun>(stream, *this, cert ? std::optional<std::string>(*cert) : std::nullopt);
  if (request.path == rpc::kStartRunPath)
    return std::make_unique<StartRun>(stream, *this, cert ? std::optional<std::string>(*cert) : std::nullopt);
  context_->metrics->Count("stream", "refused", "unimplemented");
  context_->log->Line("stream from " + text::QuoteAscii(cert ? *cert : std::string()) + " (" +
                      stream.connection().peer.address + "): unknown method " + text::QuoteAscii(request.path));
  // The stream is finished here, so there is no call object to return.
  stream.Finish(rpc::kUnimplemented, "unknown method " + request.path);
  return nullptr;
}

void IngestRouter::RunServed(int64_t run, std::string cert) {
  // A connection that carries run after run (a long-lived client) keeps
  // only the latest: an outcome comes right after its run's answer.
  constexpr size_t kKept = 256;
  // The front holds the lowest id. This has to come before the lookup, since erasing makes
  // iterators into the vector invalid.
  if (served_.size() >= kKept) served_.erase(served_.begin());
  auto it = at(run);
  if (it != served_.end() && it->first == run)
    it->second = ServedRun{std::move(cert), store::Ending::kRunning};
  else
    served_.insert(it, {run, ServedRun{std::move(cert), store::Ending::kRunning}});
}

std::vector<std::pair<int64_t, IngestRouter::ServedRun>>::iterator IngestRouter::at(int64_t run) {
  return std::lower_bound(served_.begin(), served_.end(), run,
                          [](const std::pair<int64_t, ServedRun>& r, int64_t id) { return r.first < id; });
}

void IngestRouter::OutcomeDue(int64_t run) {
  auto it = at(run);
  if (it != served_.end() && it->first == run) it->second.outcomeDue = true;
}

bool IngestRouter::AwaitsCall() const {
  // A due outcome counts until its entry is taken, pushed out or replaced.
  for (const auto& [run, served] : served_)
    if (served.outcomeDue) return true;
  return false;
}

void IngestRouter::RunEnded(int64_t run, store::Ending ending) {
  // A run no longer in the list is passed over without an error.
  auto it = at(run);
  if (it != served_.end() && it->first == run) it->second.ending = ending;
}

const IngestRouter::ServedRun* IngestRouter::FindServedRun(int64_t run) const {
  auto it = const_cast<IngestRouter*>(this)->at(run);
  // The pointer holds only until the next insertion or removal.
  return it != served_.end() && it->first == run ? &it->second : nullptr;
}

std::optional<IngestRouter::ServedRun> IngestRouter::TakeServedRun(int64_t run) {
  auto it = at(run);
  if (it == served_.end() || it->first != run) return std::nullopt;
  // Moved out first, because erase overwrites or destroys the element.
  ServedRun r = std::move(it->second);
  served_.erase(it);
  return r;
}

}  // namespace collector
