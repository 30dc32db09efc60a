#include <chrono>
#include <string>

#include "cmd/client/connection.h"
#include "diag/diag.h"
#include <grpcpp/support/status_code_enum.h>

#include "rpc/log_stream.h"
#include "rpc/logs.pb.h"
#include "rpc/render.h"

namespace client {
namespace {

// Takes every record off the channel and drops it, so the readers never wait
// on a sender that cannot ship.
void drain(Channel<logLine>& lines) {
  while (lines.Recv()) {
  }
}

uint64_t unixSeconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A Send reports DeadlineExceeded only when the server stopped reading and the
// stream was given up; the end of the call itself shows as "EOF".
bool streamAbandoned(const rpc::CallError& err) {
  return !err.eof() && err.code() == static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED);
}

void ship(rpc::LogStream& stream, Channel<logLine>& lines) {
  while (std::optional<logLine> rec = lines.Recv()) {
    LogLine msg;
    msg.set_timestamp(unixSeconds());
    msg.set_line(std::move(rec->line));
    msg.set_pipe(std::move(rec->pipe));
    if (std::optional<rpc::CallError> err = stream.Send(msg)) {
      diag::Line("Failed to send log line (" + rpc::String(&msg) + "): " + err->Text());
      if (streamAbandoned(*err)) {
        // Nothing more can go out on this stream; keep the command moving.
        drain(lines);
        return;
      }
    }
  }
  ReceiveResponse resp;
  if (std::optional<rpc::CallError> err = stream.CloseAndRecv(&resp))
    diag::Line("Failed to close log stream: " + err->Text());
  else
    diag::Line("Resp: " + rpc::String(&resp));
}

}  // namespace

void morVix(application& app, Channel<logLine>& lines) {
  struct Completion {
    WaitGroup& wg;
    ~Completion() { wg.Done(); }
  } completion{app.wg};

  if (!app.conn) {
    drain(lines);
    return;
  }
  rpc::CallError err = rpc::CallError::Eof();
  std::unique_ptr<rpc::LogStream> stream = rpc::LogStream::SendLog(app.conn, app.config->Cert(), &err);
  if (!stream) {
    diag::Line("Failed to initialize log stream: " + err.Text());
    drain(lines);
    return;
  }
  ship(*stream, lines);
}

}  // namespace client
