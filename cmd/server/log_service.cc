/*
 * Receives a client's stream of log lines and stores each one before reading the next. The
 * constructor binds the method path to SendLog, which opens an output for the client's cert value,
 * then decodes, formats and writes message by message. A bad message or a failed write ends the
 * call with an error, while a normal end is answered with the line count and elapsed time. Details
 * of failures go to the diagnostics, and the client gets a more general text.
 */
#include "cmd/server/log_service.h"

#include <chrono>
#include <limits>

#include "cmd/server/record.h"
#include "diag/diag.h"
#include "rpc/logs.pb.h"

namespace server {

namespace {

constexpr char kMethod[] = "/Morvix/SendLog";
constexpr char kCertKey[] = "tarvanex-cert";

std::string CertOf(const grpc::ServerContext& ctx) {
  const auto& md = ctx.client_metadata();
  auto it = md.find(kCertKey);
  // The metadata value is not null-terminated, so its length is passed along; a missing key gives
  // an empty cert.
  return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

// The message may arrive in several slices, which are joined first because the parser is given one
// contiguous string.
bool Decode(const grpc::ByteBuffer& buf, LogLine* line) {
  std::vector<grpc::Slice> slices;
  if (!buf.Dump(&slices).ok()) return false;
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return line->ParseFromString(bytes);
}

grpc::ByteBuffer Encode(const ReceiveResponse& resp) {
  std::string bytes = resp.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

void Report(const std::string& cert, std::string_view what) {
  diag::Line("morvix-server: stream from " + Quote(cert) + ": " + std::string(what));
}

}  // namespace

std::string ReceivedMessage(uint64_t lines) {
  return "received " + std::to_string(lines) + (lines == 1 ? " line" : " lines");
}

LogService::LogService(Sink* sink) : sink_(sink) {
  // The base class takes ownership of the method object, which in turn owns its handler, so
  // neither is deleted here.
  AddMethod(new grpc::internal::RpcServiceMethod(
      kMethod, grpc::internal::RpcMethod::CLIENT_STREAMING,
      new grpc::internal::ClientStreamingHandler<LogService, grpc::ByteBuffer, grpc::ByteBuffer>(
          [](LogService* self, grpc::ServerContext* ctx, grpc::ServerReader<grpc::ByteBuffer>* reader,
             grpc::ByteBuffer* resp) { return self->SendLog(ctx, reader, resp); },
          this)));
}

grpc::Status LogService::SendLog(grpc::ServerContext* ctx, grpc::ServerReader<grpc::ByteBuffer>* reader,
                                 grpc::ByteBuffer* response) {
  // A steady clock keeps the duration right when the system time is changed during a stream.
  auto start = std::chrono::steady_clock::now();
  std::string cert = CertOf(*ctx);
  auto out = sink_->Open(cert);
  if (!out.ok()) {
    Report(cert, std::string(out.status().message()));
    return grpc::Status(grpc::StatusCode::INTERNAL, "cannot store lines");
  }
  uint64_t lines = 0;
  grpc::ByteBuffer buf;
  LogLine line;
  while (reader->Read(&buf)) {
    if (!Decode(buf, &line)) {
      // The count covers lines already written, so the failing message is one further: after 4
      // stored lines it is message 5. Those 4 stay written.
      Report(cert, "message " + std::to_string(lines + 1) + " is not a valid LogLine");
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          "failed to decode LogLine (bad encoding, or text that is not UTF-8)");
    }
    absl::Status st = (*out)->Write(FormatRecord(cert, line.timestamp(), line.pipe(), line.line()));
    if (!st.ok()) {
      Report(cert, std::string(st.message()));
      return grpc::Status(grpc::StatusCode::INTERNAL, "cannot store lines");
    }
    lines++;
  }
  // Read also ends when the call broke or was cancelled (a reset by the
  // client, or shutdown past its grace period); only the client's half-close
  // deserves an answer.
  if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "stream cancelled");
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  ReceiveResponse resp;
  resp.set_message(ReceivedMessage(lines));
  // Seconds beyond the 32-bit field's maximum are capped, as a plain cast could turn them
  // negative.
  resp.set_elapsed_time(
      static_cast<int32_t>(std::min<long long>(secs, std::numeric_limits<int32_t>::max())));
  *response = Encode(resp);
  return grpc::Status::OK;
}

}  // namespace server
