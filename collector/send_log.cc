#include "collector/send_log.h"

#include <algorithm>
#include <climits>

#include "collector/client_cert.h"
#include "collector/record.h"
#include "engine/stream.h"
#include "rpc/codec.h"
#include "rpc/echo.h"
#include "rpc/protocol.h"
#include "rpc/resume.h"
#include "rpc/run_end.h"
#include "text/escape.h"

namespace collector {

namespace {

// A silent stream becomes a run after this long.
constexpr std::chrono::seconds kRunAfter{2};

// The most lines a read's vector is made for at once (a read of 16 KiB of
// short lines holds a few hundred); a larger one grows as it fills.
constexpr size_t kMostReserved = 4096;

std::string ReceivedMessage(int64_t lines) {
  return "received " + std::to_string(lines) + (lines == 1 ? " line" : " lines");
}

}  // namespace

std::unique_ptr<engine::Call> SendLog::Open(engine::Stream& stream, IngestRouter& router,
                                            const engine::Request& request) {
  const ServeContext& ctx = router.context();
  const std::string* certHeader = request.Find(rpc::kCertKey);
  std::string cert = certHeader ? *certHeader : std::string();
  auto refuse = [&](int code, const std::string& text, std::string_view reason) -> std::unique_ptr<engine::Call> {
    ctx.metrics->Count("stream", "refused", reason);
    ctx.log->Line("stream from " + text::QuoteAscii(cert) + " (" + stream.connection().peer.address + "): " + text);
    stream.Finish(code, text);
    return nullptr;
  };
  engine::Refusal why = ctx.gate->AdmitStream(stream.connection().peer.source, router.countedStreams());
  if (why != engine::Refusal::kNone)
    return refuse(rpc::kResourceExhausted, engine::RefusalText(why, ctx.gate->limits()), engine::RefusalReason(why));
  bool verified = false;
  if (ctx.verifyClients && stream.connection().tls) {
    if (sys::Status refused = CertificateRefusal(stream.connection().certificate(), cert); !refused.ok()) {
      // A peer that fails verification costs no run and keeps no place.
      ctx.gate->ReleaseStream(stream.connection().peer.source);
      return refuse(rpc::kPermissionDenied, refused.error().message(), "certificate");
    }
    verified = true;
    if (!ctx.gate->AdmitCertStream(cert)) {
      ctx.gate->ReleaseStream(stream.connection().peer.source);
      return refuse(rpc::kResourceExhausted,
                    "too many streams open for certname " + text::QuoteAscii(cert) + " (limit " +
                        std::to_string(ctx.gate->limits().maxCertStreams) + ")",
                    "per_certname");
    }
  }
  std::optional<int64_t> resume;
  if (const std::string* value = request.Find(rpc::kResumeHeader)) {
    auto id = rpc::ParseRunHeader(*value);
    if (!id || *id > static_cast<uint64_t>(INT64_MAX)) {
      ctx.gate->ReleaseStream(stream.connection().peer.source);
      if (verified) ctx.gate->ReleaseCertStream(cert);
      return refuse(rpc::kInvalidArgument, "bad " + std::string(rpc::kResumeHeader) + " " + text::QuoteAscii(*value),
                    "resume");
    }
    resume = static_cast<int64_t>(*id);
  }
  // From here on the stream holds its place; the call gives it back.
  auto call = std::make_unique<SendLog>(stream, router, std::move(cert));
  call->counted_ = true;
  router.countedStreams()++;
  ctx.metrics->StreamOpened();
  call->verified_ = verified;
  if (resume) {
    // Its client waits for the answer before it sends a line: the run is
    // looked for at once.
    call->resume_ = resume;
    call->resumable_ = true;
    call->due_ = 0;
    call->openRun();
    return call;
  }
  // Not the store yet: see openRun.
  router.loop()->At(engine::EventLoop::Clock::now() + kRunAfter, call.get());
  return call;
}

SendLog::SendLog(engine::Stream& stream, IngestRouter& router, std::string cert)
    : stream_(stream),
      router_(router),
      tag_(router.loop()->Register(this)),
      cert_(std::move(cert)),
      started_(std::chrono::steady_clock::now()),
      startNs_(store::NowNs()) {}

SendLog::~SendLog() {
  router_.loop()->Cancel(this);
  router_.loop()->Unregister(tag_);
  if (counted_) {
    const ServeContext& ctx = router_.context();
    ctx.gate->ReleaseStream(stream_.connection().peer.source);
    if (verified_) ctx.gate->ReleaseCertStream(cert_);
    ctx.metrics->StreamClosed();
    router_.countedStreams()--;
  }
}

void SendLog::report(std::string_view what) {
  router_.context().log->Line("stream from " + text::QuoteAscii(cert_) + " (" + stream_.connection().peer.address +
                              "): " + std::string(what));
}

bool SendLog::openRun() {
  if (writer_ != nullptr || failed_ || closed_) return writer_ != nullptr;
  router_.loop()->Cancel(this);
  const ServeContext& ctx = router_.context();
  const engine::ConnectionInfo& conn = stream_.connection();
  store::RunStart start{cert_, conn.peer.address, conn.tls, startNs_};
  start.certVerified = verified_;
  writer_ = resume_ ? ctx.writer->Resume(*resume_, start, router_.loop(), tag_)
                    : ctx.writer->Open(start, router_.loop(), tag_);
  if (ctx.sink != nullptr) {
    auto opened = ctx.sink->Open(cert_);
    if (!opened.ok()) {
      fail(rpc::kUnavailable, "cannot store lines", "output", opened.error().message());
      return false;
    }
    out_ = std::move(*opened);
  }
  return true;
}

void SendLog::OnTimer(engine::EventLoop::Clock::time_point) { openRun(); }

void SendLog::OnMessage(std::string_view body, int64_t wireBytes) {
  // Once the writer is done (a refused resume, a store that failed) lines
  // are not wanted: their window went back with the rest.
  if (failed_ || writerDone_ || (writer_ == nullptr && !openRun())) return;
  rpc::LogLineView line;
  if (!rpc::DecodeLogLine(body, &line)) {
    fail(rpc::kInternal, "failed to decode LogLine (bad encoding, or text that is not UTF-8)", "decode",
         "message " + std::to_string(lines_ + 1) + " is not a valid LogLine");
    return;
  }
  std::optional<int64_t> seq = number(line.seq);
  if (!seq) return;
  // A line sent again after a resume is in the files already.
  if (out_ && *seq > resumedAt_) {
    if (auto failed = out_->Write(FormatRecord(cert_, line.timestamp, line.pipe, line.line)); !failed.ok()) {
      fail(rpc::kUnavailable, "cannot store lines", "output", failed.error().message());
      return;
    }
  }
  // The writer takes the read's vector whole; room for as many lines as
  // the largest of the last reads had is made at once, rather than grown
  // line by line (each growth moves every line again).
  if (pending_.capacity() == 0 && lastRead_ > 1) pending_.reserve(lastRead_);
  store::Line& stored = pending_.emplace_back();
  stored.seq = *seq;
  stored.clientTime = line.timestamp;
  stored.pipe = line.pipe;
  // The decoder checked the text: the echo form is unwrapped without a
  // second look.
  if (!rpc::ParseEchoCommandOfUtf8(line.line, &stored.text)) {
    stored.text = line.line;
    stored.echoForm = false;
  }
  stored.wireBytes = wireBytes;
  lines_++;
}

std::optional<int64_t> SendLog::number(uint64_t sent) {
  if (sent != 0) resumable_ = true;
  if (due_ == 0) {
    // A resumed stream's first line: from where its client still has
    // lines, which is past what is stored when it had to drop some.
    if (resumedAt_ < 0) {
      fail(rpc::kInvalidArgument, "a line came before the resume was answered", "numbering",
           "a line came before the resume was answered");
      return std::nullopt;
    }
    if (sent > static_cast<uint64_t>(INT64_MAX)) {
      fail(rpc::kInvalidArgument, "line number " + std::to_string(sent) + " is out of range", "numbering",
           "line number " + std::to_string(sent) + " is out of range");
      return std::nullopt;
    }
    const int64_t first = sent != 0 ? static_cast<int64_t>(sent) : resumedAt_ + 1;
    if (first > resumedAt_ + 1) writer_->NoteLost(first - resumedAt_ - 1);
    due_ = first + 1;
    return first;
  }
  if (sent != 0 && sent != static_cast<uint64_t>(due_)) {
    // A line the run has already, or past any count, is a peer's fault. A
    // number ahead is a client that had to drop lines while it caught up
    // (its memory full): what it dropped is lost, and the rest goes on.
    if (sent < static_cast<uint64_t>(due_) || sent > static_cast<uint64_t>(INT64_MAX)) {
      const std::string text =
          "line number " + std::to_string(sent) + " came where " + std::to_string(due_) + " was due";
      fail(rpc::kInvalidArgument, text, "numbering", text);
      return std::nullopt;
    }
    writer_->NoteLost(static_cast<int64_t>(sent) - due_);
    due_ = static_cast<int64_t>(sent);
  }
  return due_++;
}

void SendLog::OnInputEnd() { flush(); }

void SendLog::flush() {
  if (pending_.empty() || writer_ == nullptr) return;
  // One clock reading for the read's lines.
  const int64_t now = store::NowNs();
  for (store::Line& l : pending_) l.receivedNs = now;
  // The reads of a busy stream vary in size (a frame cut between two):
  // the largest of the last few, fading by an eighth a read.
  lastRead_ = static_cast<uint32_t>(
      std::min<size_t>(std::max<size_t>(pending_.size(), lastRead_ - lastRead_ / 8), kMostReserved));
  // Its room goes with it: a held stream may not send another line for
  // hours.
  writer_->Add(&pending_);
}

void SendLog::OnBadInput(engine::BadInput why, std::string_view detail) {
  switch (why) {
    case engine::BadInput::kCompressed:
      return fail(rpc::kInternal, "compressed messages are not accepted (no grpc-encoding was agreed)", "compressed",
                  "a compressed message");
    case engine::BadInput::kTooLarge:
      return fail(
          rpc::kResourceExhausted,
          "received message larger than max (" + std::string(detail) + " vs. " + std::to_string(kMaxMessage) + ")",
          "too_large", "a message of " + std::string(detail) + " bytes, over the limit");
    case engine::BadInput::kTruncated:
      return fail(rpc::kInternal, "the stream ended inside a message", "truncated",
                  "the stream ended inside a message");
  }
}

void SendLog::fail(int code, std::string desc, std::string_view reason, std::string logText) {
  if (failed_) return;
  // A broken stream is a run, whatever came before (unless making it is
  // what failed, which has said so).
  if (!openRun() && failed_) return;
  failed_ = true;
  failCode_ = code;
  failDesc_ = std::move(desc);
  router_.context().metrics->Count("stream", "broken", reason);
  report(logText);
  stream_.StopReading();
  end(store::Ending::kBroken);
}

void SendLog::end(store::Ending how) {
  if (ended_ || writer_ == nullptr) return;
  flush();
  ended_ = true;
  endedAs_ = how;
  writer_->End(how);
}

void SendLog::OnHalfClose() {
  if (failed_ || !openRun()) return;
  end(store::Ending::kAnswered);
  outcomeDue();
}

void SendLog::outcomeDue() {
  // A client that numbers its lines or resumes is one that tells the
  // outcome once answered: a collector that stops meanwhile waits for it.
  if (run_ != 0 && ended_ && endedAs_ == store::Ending::kAnswered && (resumable_ || resume_)) router_.OutcomeDue(run_);
}

void SendLog::cancel(std::string_view reason, std::string logText) {
  // A stream the store already gave up on was answered with the reason;
  // the client's reset after that answer cancels nothing. One that never
  // became a run leaves nothing behind.
  if (writer_ == nullptr || ended_ || writerDone_) return;
  router_.context().metrics->Count("stream", "cancelled", reason);
  report(logText);
  end(store::Ending::kCancelled);
}

void SendLog::OnClose(engine::Closure how, uint32_t code, std::string_view why) {
  closed_ = true;
  switch (how) {
    case engine::Closure::kDone: break;
    case engine::Closure::kReset:
      cancel("client", "cancelled by the client (RST_STREAM code " + std::to_string(code) + ")");
      break;
    case engine::Closure::kLost:
      // A named run's client resumes it once it can reach a collector
      // again; until then it is detached, and nobody hears of it as failed.
      // So is a run whose resume was not answered yet: it was detached.
      if ((named_ || resume_) && !ended_ && !writerDone_) {
        report("detached: " + std::string(why));
        end(store::Ending::kDetached);
      } else {
        cancel("connection", "cancelled: " + std::string(why));
      }
      break;
    case engine::Closure::kShutdown: cancel("shutdown", "cancelled: the collector is stopping"); break;
  }
  // The writer keeps what it still holds of the stream; nothing here waits
  // for it any more.
}

void SendLog::OnNotify() {
  if (writer_ == nullptr || writerDone_) return;
  StreamProgress p = writer_->Poll();
  if (p.taken > 0) stream_.Taken(p.taken);
  // A resume is answered once the writer knows how far the run is stored.
  if (p.run != 0 && run_ == 0 && (!resume_ || p.resumedAt >= 0)) named(p);
  if (!p.done) return;
  writerDone_ = true;
  if (p.refusal != 0) {
    // No run to take over: refused as a stream the gate turns away.
    const std::string text = p.failed.ok() ? "cannot resume" : p.failed.error().message();
    // A run of this certname that has ended: its client, which lost the
    // connection the run was answered on, may tell the outcome here.
    if (p.ended && resume_) {
      router_.RunServed(*resume_, cert_);
      router_.RunEnded(*resume_, *p.ended);
    }
    router_.context().metrics->Count("stream", "refused", "resume");
    report(text);
    failCode_ = p.refusal;
    failDesc_ = text;
    stream_.ReleaseAll();
    answer();
    return;
  }
  // A detached run has no end yet: its outcome waits for the stream that
  // finishes it.
  if (run_ != 0 && endedAs_ != store::Ending::kDetached)
    router_.RunEnded(run_, !p.failed.ok() ? store::Ending::kBroken : endedAs_);
  // Nothing more is taken: whatever the stream holds goes back.
  stream_.ReleaseAll();
  if (!p.failed.ok()) {
    if (!failed_) {
      router_.context().metrics->Count("stream", "broken", "store");
      report("cannot store lines: " + p.failed.error().message());
    }
    failCode_ = rpc::kUnavailable;
    failDesc_ = "cannot store lines";
  }
  // A resumed run's answer counts every line of the run.
  if (p.lines > lines_ || !p.failed.ok() || resume_) lines_ = p.lines;
  answer();
}

void SendLog::named(const StreamProgress& p) {
  run_ = p.run;
  router_.RunServed(run_, cert_);
  if (resume_) resumedAt_ = p.resumedAt;
  if (!stream_.answered() && !closed_) {
    const std::string run = std::to_string(run_);
    if (resume_) {
      const std::string stored = std::to_string(resumedAt_);
      stream_.SendHeaders({{rpc::kRunHeader, run}, {rpc::kStoredHeader, stored}});
    } else {
      stream_.SendHeaders({{rpc::kRunHeader, run}});
    }
    named_ = true;
  }
  outcomeDue();
  if (stopping_) goElsewhere();
}

void SendLog::OnStopping() {
  // A client that resumes goes on at another collector at once; any other
  // has the grace period to end.
  if (!resumable_) return;
  stopping_ = true;
  if (named_) goElsewhere();
}

bool SendLog::OnGraceOver() {
  if (writer_ == nullptr || writerDone_ || closed_) return false;
  // Its end is on its way to the store: answered as it says, soon.
  if (ended_) return true;
  // A run not yet started is cancelled, as ever; a resume not yet answered
  // goes elsewhere once it is.
  if (!named_ && !resume_) return false;
  stopping_ = true;
  if (named_) goElsewhere();
  return true;
}

void SendLog::goElsewhere() {
  if (ended_ || failed_ || writerDone_ || closed_) return;
  goElsewhere_ = true;
  // What came before is stored; what comes after, its client sends again.
  stream_.StopReading();
  report("detached: the collector is stopping");
  end(store::Ending::kDetached);
}

void SendLog::answer() {
  if (closed_ || stream_.answered()) return;
  if (failCode_ != 0) {
    stream_.Finish(failCode_, failDesc_);
    return;
  }
  if (goElsewhere_) {
    const std::string run = std::to_string(run_);
    stream_.Finish(rpc::kUnavailable, rpc::kGoElsewhere, {{rpc::kRunHeader, run}});
    return;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  rpc::ReceiveResponse resp;
  resp.SetMessage(ReceivedMessage(lines_));
  resp.SetElapsedTime(static_cast<int32_t>(std::min<long long>(secs, INT32_MAX)));
  stream_.SendMessage(rpc::EncodeResponse(resp));
}

}  // namespace collector
