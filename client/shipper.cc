#include "client/shipper.h"

#include <ctime>

#include "diag/diag.h"
#include "rpc/codec.h"
#include "rpc/echo.h"
#include "text/escape.h"

// Error texts carry what the server (or a proxy) chose to say: a status
// message, GOAWAY debug data, a content-type. Each is escaped before it
// reaches the terminal, so that it can neither drive the terminal nor pose
// as a line of ours.

namespace client {
namespace {

// A send fails with this code only when the server stopped reading and the
// call was given up; the end of the call otherwise shows as "EOF".
constexpr int kDeadlineExceeded = 4;

}  // namespace

void Shipper::Ship(std::string_view text, std::string_view pipe) {
  if (!conn_ || conn_->OpenError() || abandoned_) return;
  const uint64_t timestamp = static_cast<uint64_t>(std::time(nullptr));
  std::optional<rpc::CallError> err = conn_->SendEcho(timestamp, text, pipe);
  if (!err) return;
  if (!err->eof() && err->code() == kDeadlineExceeded) abandoned_ = true;
  ++failures_;
  if (failures_ <= kReportedFailures) {
    diag::Line("Failed to send log line (" + rpc::RenderLogLine(timestamp, rpc::EchoCommand(text), pipe) +
               "): " + text::EscapeControls(err->Text()));
  } else {
    lastError_ = std::move(err);
  }
}

void Shipper::NoteOpenFailure() {
  if (openReported_ || !conn_ || !conn_->OpenError()) return;
  openReported_ = true;
  diag::Line("Failed to initialize log stream: " + text::EscapeControls(conn_->OpenError()->Text()));
}

void Shipper::NoteConnection() {
  if (!conn_) return;
  std::string note = conn_->TakeNote();
  if (!note.empty()) diag::Line(text::EscapeControls(note));
}

void Shipper::Close() {
  if (conn_) conn_->CloseSend();
}

void Shipper::Report() {
  if (!conn_) return;
  NoteOpenFailure();
  if (conn_->OpenError() || abandoned_) return;
  if (lastError_) {
    diag::Line("Failed to send " + std::to_string(failures_ - kReportedFailures) +
               " more log lines: " + text::EscapeControls(lastError_->Text()));
  }
  rpc::ReceiveResponse resp;
  if (std::optional<rpc::CallError> err = conn_->Result(&resp))
    diag::Line("Failed to close log stream: " + text::EscapeControls(err->Text()));
  else
    diag::Line("Resp: " + resp.String());
}

}  // namespace client
