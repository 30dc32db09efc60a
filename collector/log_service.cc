/*
 * Receives log lines over a client-streaming gRPC call and records them as a run. SendLog first
 * gets a place from admit, then begins the run and opens the optional sink, and loops over
 * messages: decode, write to the sink, add to the run. Once the run has begun, each way out of
 * SendLog ends it with an Ending that tells how the stream finished. The open-stream counts are
 * shared between concurrent calls and guarded by mu_.
 */
#include "collector/log_service.h"

#include <chrono>
#include <limits>

#include "collector/record.h"
#include "text/escape.h"
#include "diag/diag.h"
#include "rpc/echo.h"
#include "rpc/logs.pb.h"

namespace collector {

namespace {

constexpr char kMethod[] = "/Morvix/SendLog";
constexpr char kCertKey[] = "tarvanex-cert";

std::string CertOf(const grpc::ServerContext& ctx) {
  const auto& md = ctx.client_metadata();
  auto it = md.find(kCertKey);
  // Metadata values are not null-terminated, so the string is built from pointer and length. A
  // missing key gives an empty name.
  return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

// Joins the buffer's slices into `bytes` before parsing, as a message may arrive in several
// pieces. SendLog later passes the size of `bytes` to Add, so it must hold just this message.
bool Decode(const grpc::ByteBuffer& buf, LogLine* line, std::string* bytes) {
  std::vector<grpc::Slice> slices;
  if (!buf.Dump(&slices).ok()) return false;
  bytes->clear();
  for (const auto& s : slices) bytes->append(reinterpret_cast<const char*>(s.begin()), s.size());
  return line->ParseFromString(*bytes);
}

grpc::ByteBuffer Encode(const ReceiveResponse& resp) {
  std::string bytes = resp.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

void Report(const std::string& cert, std::string_view what) {
  diag::Line("morvix-server: stream from " + text::QuoteAscii(cert) + ": " + std::string(what));
}

}  // namespace

std::string ReceivedMessage(uint64_t lines) {
  return "received " + std::to_string(lines) + (lines == 1 ? " line" : " lines");
}

LogService::LogService(Ingest* ingest, Sink* sink, bool tls, StreamLimits limits)
    : ingest_(ingest), sink_(sink), tls_(tls), limits_(limits) {
  // The service base class takes ownership of the method object. The handler keeps `this`, so the
  // service must outlive the server that calls it.
  AddMethod(new grpc::internal::RpcServiceMethod(
      kMethod, grpc::internal::RpcMethod::CLIENT_STREAMING,
      new grpc::internal::ClientStreamingHandler<LogService, grpc::ByteBuffer, grpc::ByteBuffer>(
          [](LogService* self, grpc::ServerContext* ctx, grpc::ServerReader<grpc::ByteBuffer>* reader,
             grpc::ByteBuffer* resp) { return self->SendLog(ctx, reader, resp); },
          this)));
}

grpc::Status LogService::admit(const std::string& peer) {
  // Checking and counting happen under one lock, so two streams arriving together cannot both take
  // the last place.
  std::lock_guard<std::mutex> hold(mu_);
  if (open_ >= limits_.total)
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "too many streams open on this server (limit " +
                            std::to_string(limits_.total) + ")");
  int& mine = openByPeer_[peer];
  if (mine >= limits_.perConnection) {
    // operator[] has just inserted a zero for an unknown peer. If the limit is 0, the refusal
    // would leave that entry behind, so it is removed.
    if (mine == 0) openByPeer_.erase(peer);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "too many streams open on this connection (limit " +
                            std::to_string(limits_.perConnection) + ")");
  }
  mine++;
  open_++;
  return grpc::Status::OK;
}

void LogService::release(const std::string& peer) {
  std::lock_guard<std::mutex> hold(mu_);
  open_--;
  auto it = openByPeer_.find(peer);
  // Dropping the entry at zero keeps the map limited to peers with open streams.
  if (it != openByPeer_.end() && --it->second == 0) openByPeer_.erase(it);
}

grpc::Status LogService::SendLog(grpc::ServerContext* ctx, grpc::ServerReader<grpc::ByteBuffer>* reader,
                                 grpc::ByteBuffer* response) {
  auto start = std::chrono::steady_clock::now();
  std::string cert = CertOf(*ctx);
  std::string peer = ctx->peer();
  if (grpc::Status st = admit(peer); !st.ok()) {
    Report(cert, st.error_message());
    return st;
  }
  // Gives the place back on every return below. It is created only after admit succeeds, because a
  // refused stream was never counted. Being declared before the run and the sink output, it is
  // destroyed after them.
  struct Release {
    LogService* s;
    const std::string& peer;
    ~Release() { s->release(peer); }
  } release{this, peer};

  // The client gets this fixed text, while the underlying error goes to the log through Report.
  const grpc::Status kStoreFailed(grpc::StatusCode::UNAVAILABLE, "cannot store lines");
  auto stream = ingest_->Begin({cert, peer, tls_, store::NowNs()});
  if (!stream.ok()) {
    Report(cert, stream.error().message());
    return kStoreFailed;
  }
  std::unique_ptr<StreamOutput> out;
  if (sink_ != nullptr) {
    auto opened = sink_->Open(cert);
    if (!opened.ok()) {
      Report(cert, opened.error().message());
      (*stream)->End(store::Ending::kBroken);
      return kStoreFailed;
    }
    out = std::move(*opened);
  }

  grpc::ByteBuffer buf;
  LogLine line;
  std::string bytes;
  // Ends the run in the store and says how the stream ends.
  auto finish = [&](store::Ending ending, grpc::Status st) {
    // A failure to end the run overrides the status passed in: a stream that would have ended OK
    // gets UNAVAILABLE instead.
    if (store::Status failed = (*stream)->End(ending)) {
      Report(cert, failed->message());
      return kStoreFailed;
    }
    return st;
  };
  while (reader->Read(&buf)) {
    if (!Decode(buf, &line, &bytes)) {
      // The failing message has not been added, hence the plus one: after 4 lines the report names
      // message 5.
      Report(cert, "message " + std::to_string((*stream)->lines() + 1) + " is not a valid LogLine");
      return finish(store::Ending::kBroken,
                    grpc::Status(grpc::StatusCode::INTERNAL,
                                 "failed to decode LogLine (bad encoding, or text that is not UTF-8)"));
    }
    store::Line stored;
    stored.clientTime = line.timestamp();
    stored.receivedNs = store::NowNs();
    stored.pipe = line.pipe();
    if (auto text = rpc::ParseEchoCommand(line.line())) {
      stored.text = std::move(*text);
    } else {
      stored.text = line.line();
      // Text that is not an echo command is kept whole and flagged, so it is not mistaken for
      // unwrapped output.
      stored.echoForm = false;
    }
    if (out) {
      // The sink comes before the store, so a line whose write fails is not added to the run.
      // FormatRecord gets the wrapped text because it does its own unwrapping.
      if (auto failed = out->Write(FormatRecord(cert, line.timestamp(), line.pipe(), line.line()))) {
        Report(cert, failed->message());
        return finish(store::Ending::kBroken, kStoreFailed);
      }
    }
    if (auto failed = (*stream)->Add(std::move(stored), static_cast<int64_t>(bytes.size()))) {
      Report(cert, failed->message());
      return finish(store::Ending::kBroken, kStoreFailed);
    }
  }
  // Read also ends when the call broke or was cancelled (a reset by the
  // client, or shutdown past its grace period); only the client's half-close
  // deserves an answer. The lines received so far are kept either way.
  if (ctx->IsCancelled())
    return finish(store::Ending::kCancelled, grpc::Status(grpc::StatusCode::CANCELLED, "stream cancelled"));
  grpc::Status st = finish(store::Ending::kAnswered, grpc::Status::OK);
  if (!st.ok()) return st;
  // Taken after the run has ended, so the time includes that wait. The cast drops fractions: 2.9 s
  // is reported as 2.
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  ReceiveResponse resp;
  resp.set_message(ReceivedMessage(static_cast<uint64_t>((*stream)->lines())));
  // Clamped because the field is 32 bits wide and a larger count would not fit.
  resp.set_elapsed_time(
      static_cast<int32_t>(std::min<long long>(secs, std::numeric_limits<int32_t>::max())));
  *response = Encode(resp);
  return grpc::Status::OK;
}

}  // namespace collector
