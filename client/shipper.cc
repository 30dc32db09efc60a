#include "client/shipper.h"

#include <ctime>

#include "rpc/call_error.h"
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

bool SaysReceived(std::string_view message, uint64_t lines) {
  // The collector's words, and the plural some servers use for every count.
  const std::string count = "received " + std::to_string(lines) + " line";
  return message == count || message == count + "s";
}

void Shipper::Ship(std::string_view text, std::string_view pipe) {
  transport::LogStream* conn = link_.Current();
  if (!conn || !conn->OpenError().ok() || abandoned_) return;
  const uint64_t timestamp = static_cast<uint64_t>(std::time(nullptr));
  ++shipped_;
  // Kept until a collector has it; while one is away, only kept.
  const uint64_t seq = link_.Keep(timestamp, text, pipe == "stderr");
  if (link_.Holding(seq)) return;
  sys::Status err = conn->SendEcho(timestamp, text, pipe, link_.WireSeq(seq));
  if (err.ok()) {
    link_.Sent(seq);
    return;
  }
  if (err.error().status() == kDeadlineExceeded) abandoned_ = true;
  ++failures_;
  if (failures_ <= kReportedFailures) {
    terminal_.Line("Failed to send log line (" + rpc::RenderLogLine(timestamp, rpc::EchoCommand(text), pipe) +
                   "): " + text::EscapeControls(rpc::CallText(err.error())));
  } else {
    lastError_ = std::move(err);
  }
}

void Shipper::NoteOpenFailure() {
  transport::LogStream* conn = link_.Current();
  if (openReported_ || !conn || conn->OpenError().ok()) return;
  openReported_ = true;
  terminal_.Line("Failed to initialize log stream: " + text::EscapeControls(rpc::CallText(conn->OpenError().error())));
}

void Shipper::NoteConnection() {
  transport::LogStream* conn = link_.Current();
  if (!conn) return;
  std::string note = conn->TakeNote();
  if (note.empty()) return;
  noted_ = true;
  terminal_.Line(text::EscapeControls(note));
}

void Shipper::Close() { link_.Close(); }

void Shipper::Report() {
  transport::LogStream* conn = link_.Current();
  if (!conn) return;
  NoteOpenFailure();
  if (!conn->OpenError().ok() || abandoned_) return;
  if (!lastError_.ok()) {
    terminal_.Line("Failed to send " + std::to_string(failures_ - kReportedFailures) +
                   " more log lines: " + text::EscapeControls(rpc::CallText(lastError_.error())));
  }
  rpc::ReceiveResponse resp;
  if (sys::Status err = conn->Result(&resp); !err.ok()) {
    terminal_.Line("Failed to close log stream: " + text::EscapeControls(rpc::CallText(err.error())));
    return;
  }
  terminal_.Line("Resp: " + resp.String());
  delivered_ = failures_ == 0 && !noted_ && !link_.Lost() && SaysReceived(resp.GetMessage(), shipped_);
}

}  // namespace client
