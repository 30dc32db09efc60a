/*
 * Takes one stream from its request headers to at most one answer. The path picks log delivery or
 * a run's outcome; once admitted, DATA is cut into length-prefixed messages, and each decoded line
 * goes to the optional sink and then the writer. The writer reports back through OnProgress(),
 * which returns window, sends the early headers and, after the end is stored, the answer. For a
 * log stream, a half close, a failure, a reset and a shutdown meet in end(), where the first one
 * wins.
 */
#include "collector/call.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "collector/client_cert.h"
#include "collector/connection.h"
#include "collector/record.h"
#include "collector/worker.h"
#include "rpc/codec.h"
#include "rpc/echo.h"
#include "rpc/protocol.h"
#include "text/escape.h"

namespace collector {

namespace {

std::string ReceivedMessage(int64_t lines) {
  return "received " + std::to_string(lines) + (lines == 1 ? " line" : " lines");
}

// grpc-message is percent-encoded: anything outside printable ASCII, and
// the percent sign itself.
std::string PercentEncode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Without the cast a byte from 0x80 up could be negative, and so could the index c >> 4. With
    // it, a newline becomes %0A and "100%" becomes "100%25".
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Holds only views. With NGHTTP2_NV_FLAG_NONE nghttp2 copies both strings during the submit call,
// so the caller's strings have to live until that call returns.
nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

ssize_t ReadResponse(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                     nghttp2_data_source* source, void*) {
  return static_cast<Call*>(source->ptr)->ReadBody(buf, length, flags);
}

}  // namespace

Call::Call(Connection* conn, int32_t streamId)
    : conn_(conn), streamId_(streamId), tag_(conn->worker()->Register(this)) {}

Call::~Call() {
  // The tag goes first, so that it no longer leads to an object being torn down. consume() below
  // still needs the connection's session.
  conn_->worker()->Unregister(tag_);
  // Whatever the stream still holds of the connection's window goes back.
  consume(received_ - consumed_);
  if (counted_) {
    const ServeContext& ctx = conn_->context();
    ctx.gate->ReleaseStream(conn_->peer().source);
    ctx.metrics->StreamClosed();
    conn_->countedStreams()--;
  }
}

void Call::report(std::string_view what) {
  conn_->context().log->Line("stream from " + text::QuoteAscii(cert_) + " (" + conn_->peer().address +
                             "): " + std::string(what));
}

void Call::OnHeader(std::string_view name, std::string_view value) {
  if (name == ":path") {
    path_ = value;
  } else if (name == rpc::kCertKey) {
    cert_ = value;
    hadCert_ = true;
  }
}

// admit() has to run before the half close: a request whose headers already end the stream still
// needs its kind and its writer stream first.
void Call::OnHeadersDone(bool endStream) {
  started_ = std::chrono::steady_clock::now();
  admit();
  if (endStream) OnHalfClose();
}

// A refusal before the writer is opened is answered on the spot, as nothing has to be stored
// first. After that, a failure goes through fail() and its answer waits for the writer.
void Call::admit() {
  const ServeContext& ctx = conn_->context();
  if (path_ == rpc::kEndRunPath) {
    // One small message about a run of this connection; no run of its own.
    kind_ = Kind::kEndRun;
    return;
  }
  if (path_ != rpc::kSendLogPath) {
    ctx.metrics->Count("stream", "refused", "unimplemented");
    report("unknown method " + text::QuoteAscii(path_));
    state_ = State::kFailed;
    answerStatus(rpc::kUnimplemented, "unknown method " + path_);
    return;
  }
  Refusal why = ctx.gate->AdmitStream(conn_->peer().source, conn_->countedStreams());
  if (why != Refusal::kNone) {
    std::string text = RefusalText(why, ctx.gate->limits());
    ctx.metrics->Count("stream", "refused", RefusalReason(why));
    report(text);
    state_ = State::kFailed;
    answerStatus(rpc::kResourceExhausted, text);
    return;
  }
  bool verified = false;
  if (ctx.verifyClients && conn_->tls()) {
    if (auto refused = CertificateRefusal(conn_->peerCertificate(), cert_)) {
      ctx.metrics->Count("stream", "refused", "certificate");
      report(*refused);
      state_ = State::kFailed;
      answerStatus(rpc::kPermissionDenied, *refused);
      return;
    }
    verified = true;
  }
  counted_ = true;
  conn_->countedStreams()++;
  ctx.metrics->StreamOpened();
  store::RunStart start{cert_, conn_->peer().address, conn_->tls(), store::NowNs()};
  start.certVerified = verified;
  writer_ = ctx.writer->Open(start, conn_->worker(), tag_);
  if (ctx.sink != nullptr) {
    auto opened = ctx.sink->Open(cert_);
    if (!opened.ok()) {
      fail(rpc::kUnavailable, "cannot store lines", "output", opened.error().message());
      return;
    }
    out_ = std::move(*opened);
  }
}

// Messages may start and end anywhere in a chunk. Take one of 5 + 100 bytes that comes in chunks
// of 45 and 60: the first call keeps 5 header and 40 body bytes, and settle() gives all 45 back;
// in the second, pre is 45 and onMessage() gets 105 wire bytes, of which 60 still hold window.
void Call::OnData(const uint8_t* data, size_t len) {
  received_ += static_cast<int64_t>(len);
  // Bytes of the message in progress that came before this chunk were
  // given back when they came.
  int64_t pre = static_cast<int64_t>(headHave_ + body_.size());
  size_t at = 0;
  // A failure ends the loop. The rest of the chunk is not parsed, but it is counted in received_,
  // so settle() returns it.
  while (at < len && state_ == State::kReceiving) {
    if (headHave_ < sizeof head_) {
      size_t n = std::min(sizeof head_ - headHave_, len - at);
      std::memcpy(head_ + headHave_, data + at, n);
      headHave_ += n;
      at += n;
      if (headHave_ < sizeof head_) break;
      // The length is big-endian: 00 00 01 2c makes 300. Each byte is widened to 32 unsigned bits
      // first, since a top byte of 0x80 or more shifted by 24 would not fit an int.
      bodyLen_ = static_cast<uint32_t>(head_[1]) << 24 | static_cast<uint32_t>(head_[2]) << 16 |
                 static_cast<uint32_t>(head_[3]) << 8 | static_cast<uint32_t>(head_[4]);
      if (head_[0] != 0) {
        fail(rpc::kInternal, "compressed messages are not accepted (no grpc-encoding was agreed)", "compressed",
             "a compressed message");
        break;
      }
      if (bodyLen_ > static_cast<uint32_t>(kMaxMessage)) {
        fail(rpc::kResourceExhausted,
             "received message larger than max (" + std::to_string(bodyLen_) + " vs. " + std::to_string(kMaxMessage) +
                 ")",
             "too_large", "a message of " + std::to_string(bodyLen_) + " bytes, over the limit");
        break;
      }
    }
    size_t want = bodyLen_ - body_.size();
    size_t n = std::min(want, len - at);
    // An empty body takes this branch too: want and n are both 0, so the message is handed on as
    // soon as its header is complete, even at the end of a chunk.
    if (body_.empty() && n == want) {
      // The whole body is here: decoded where it lies.
      onMessage(std::string_view(reinterpret_cast<const char*>(data + at), n), 5 + bodyLen_, pre);
      at += n;
    } else {
      body_.append(reinterpret_cast<const char*>(data + at), n);
      at += n;
      if (body_.size() < bodyLen_) break;
      onMessage(body_, 5 + bodyLen_, pre);
      body_.clear();
      body_.shrink_to_fit();
    }
    pre = 0;
    headHave_ = 0;
  }
  settle();
}

// Works from running totals, so a repeated call returns nothing more. In the example at OnData(),
// received_ and handed_ are 105 and splitPre_ is 45, so 60 bytes are owed and nothing goes back
// yet; when the writer has taken the line, owed is 0 and the last 60 follow.
void Call::settle() {
  // What the writer still owes: lines handed to it and not yet taken, less
  // what of them went back while they were incomplete. Everything else
  // received (a message in progress, bytes after a failure) goes back now.
  int64_t owed = writerDone_ ? 0 : (handed_ - taken_) - splitPre_;
  consume(received_ - owed - consumed_);
}

void Call::onMessage(std::string_view body, int64_t wireBytes, int64_t preConsumed) {
  if (kind_ == Kind::kEndRun) return onRunEnd(body);
  rpc::LogLine line;
  if (!rpc::DecodeLogLine(body, &line)) {
    fail(rpc::kInternal, "failed to decode LogLine (bad encoding, or text that is not UTF-8)", "decode",
         "message " + std::to_string(lines_ + 1) + " is not a valid LogLine");
    return;
  }
  if (out_) {
    // The sink comes first: a line it cannot write never reaches the writer, and the run breaks
    // there.
    if (auto failed = out_->Write(FormatRecord(cert_, line.GetTimestamp(), line.GetPipe(), line.GetLine()));
        !failed.ok()) {
      fail(rpc::kUnavailable, "cannot store lines", "output", failed.error().message());
      return;
    }
  }
  store::Line stored;
  stored.clientTime = line.GetTimestamp();
  stored.receivedNs = store::NowNs();
  stored.pipe = line.GetPipe();
  if (auto text = rpc::ParseEchoCommand(line.GetLine())) {
    stored.text = std::move(*text);
  } else {
    stored.text = line.GetLine();
    stored.echoForm = false;
  }
  stored.wireBytes = wireBytes;
  writer_->Add(std::move(stored));
  lines_++;
  handed_ += wireBytes;
  if (preConsumed > 0) {
    splits_.push_back({handed_, preConsumed});
    splitPre_ += preConsumed;
  }
}

// Keeps the first failure and ignores later ones. The status is saved, not sent: for a stream with
// a writer, OnProgress() answers with it when the writer is done.
void Call::fail(int code, std::string desc, std::string_view reason, std::string logText) {
  if (state_ == State::kFailed || state_ == State::kCancelled) return;
  state_ = State::kFailed;
  failCode_ = code;
  failDesc_ = std::move(desc);
  conn_->context().metrics->Count("stream", "broken", reason);
  report(logText);
  // The message in progress is dropped; its bytes went back as they came.
  body_.clear();
  body_.shrink_to_fit();
  headHave_ = 0;
  end(store::Ending::kBroken);
}

// Hands the writer one ending and ignores later calls, so a reset that follows a half close cannot
// turn an answered run into a cancelled one. Without a writer stream there is no run to end.
void Call::end(store::Ending how) {
  if (ended_ || writer_ == nullptr) return;
  ended_ = true;
  endedAs_ = how;
  writer_->End(how);
}

void Call::OnHalfClose() {
  if (state_ != State::kReceiving) return;
  state_ = State::kHalfClosed;
  if (kind_ == Kind::kEndRun) return endRunHalfClosed();
  // A complete header with no body yet counts as well, since headHave_ stays at 5 until the
  // message is handed on. fail() still acts here, because kHalfClosed does not block it.
  if (headHave_ > 0 || !body_.empty()) {
    // Cut off inside a message.
    fail(rpc::kInternal, "the stream ended inside a message", "truncated", "the stream ended inside a message");
    return;
  }
  end(store::Ending::kAnswered);
}

void Call::OnStreamClose(uint32_t errorCode) {
  streamClosed_ = true;
  // A stream the store already gave up on was answered with the reason;
  // the client's reset after that answer cancels nothing.
  if (writer_ != nullptr && !ended_ && !writerDone_) {
    // Reset by the client (or lost with its connection) before its end.
    state_ = State::kCancelled;
    conn_->context().metrics->Count("stream", "cancelled", "client");
    report("cancelled by the client (RST_STREAM code " + std::to_string(errorCode) + ")");
    end(store::Ending::kCancelled);
  }
  if (Finished()) conn_->CallFinished(this);
}

// Only queues the reset; CancelAll() sends it. The connection's close then calls ConnectionLost(),
// which finds ended_ set and does not count or report the run a second time.
void Call::Cancel() {
  if (writer_ != nullptr && !ended_) {
    state_ = State::kCancelled;
    conn_->context().metrics->Count("stream", "cancelled", "shutdown");
    report("cancelled: the collector is stopping");
    end(store::Ending::kCancelled);
  }
  if (!streamClosed_) nghttp2_submit_rst_stream(conn_->session(), NGHTTP2_FLAG_NONE, streamId_, NGHTTP2_CANCEL);
}

void Call::ConnectionLost(std::string_view why) {
  if (writer_ != nullptr && !ended_) {
    state_ = State::kCancelled;
    conn_->context().metrics->Count("stream", "cancelled", "connection");
    report("cancelled: " + std::string(why));
    end(store::Ending::kCancelled);
  }
  streamClosed_ = true;
}

void Call::OnProgress() {
  if (kind_ == Kind::kEndRun) return endRunProgress();
  if (writer_ == nullptr || writerDone_) return;
  StreamProgress p = writer_->Poll();
  if (p.taken > 0) giveBack(p.taken);
  // Happens once per stream. The connection learns the id before the headers tell it to the
  // client, so that the EndRun they bring about finds its run.
  if (p.run != 0 && run_ == 0) {
    run_ = p.run;
    conn_->RunServed(run_, cert_);
    if (!answered_ && !streamClosed_ && !conn_->closed()) sendHeaders();
  }
  if (!p.done) return;
  // Set before settle(), which then treats nothing as owed and returns the window of lines the
  // writer will not take.
  writerDone_ = true;
  if (run_ != 0) conn_->RunEnded(run_, !p.failed.ok() ? store::Ending::kBroken : endedAs_);
  // Nothing more is taken: whatever the stream holds goes back.
  settle();
  if (!p.failed.ok()) {
    if (state_ != State::kFailed) {
      conn_->context().metrics->Count("stream", "broken", "store");
      report("cannot store lines: " + p.failed.error().message());
    }
    failCode_ = rpc::kUnavailable;
    failDesc_ = "cannot store lines";
  }
  if (p.lines > lines_ || !p.failed.ok()) lines_ = p.lines;
  if (!streamClosed_ && !conn_->closed()) answer();
  conn_->Flush();
  if (Finished()) conn_->CallFinished(this);
}

void Call::giveBack(int64_t taken) {
  taken_ += taken;
  // An entry goes once its whole message is taken. With end 105 and pre 45, taken_ reaching 105
  // lowers splitPre_ by 45; left in, those bytes would go on reducing what is owed for later
  // messages.
  while (!splits_.empty() && splits_.front().end <= taken_) {
    splitPre_ -= splits_.front().pre;
    splits_.pop_front();
  }
  settle();
}

// Never returns more than was received, and keeps the books even when the connection is closed.
// For a stream the session has already closed, nghttp2 still credits the connection's window,
// which the other streams share.
void Call::consume(int64_t n) {
  n = std::min(n, received_ - consumed_);
  if (n <= 0) return;
  consumed_ += n;
  if (conn_->closed() || conn_->session() == nullptr) return;
  nghttp2_session_consume(conn_->session(), streamId_, static_cast<size_t>(n));
  conn_->Flush();
}

void Call::answer() {
  if (answered_) return;
  if (state_ == State::kCancelled) return;
  if (failCode_ != 0) {
    answerStatus(failCode_, failDesc_);
    return;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  rpc::ReceiveResponse resp;
  resp.SetMessage(ReceivedMessage(lines_));
  resp.SetElapsedTime(static_cast<int32_t>(std::min<long long>(secs, INT32_MAX)));
  sendMessage(rpc::EncodeResponse(resp));
}

void Call::sendHeaders() {
  // Needs a name of its own: the header only views it, and a temporary would be gone before the
  // submit.
  const std::string run = std::to_string(run_);
  const nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", rpc::kGrpcContentType),
                                Header(rpc::kRunHeader, run)};
  // Sent without END_STREAM, so the stream stays open. headersSent_ then makes the answer follow
  // as DATA or trailers, since a second set of final response headers is not allowed.
  if (nghttp2_submit_headers(conn_->session(), NGHTTP2_FLAG_NONE, streamId_, nullptr, headers, 3, nullptr) >= 0)
    headersSent_ = true;
  conn_->Flush();
}

void Call::sendMessage(const std::string& body) {
  if (answered_) return;
  answered_ = true;
  // A member and not a local, because nghttp2 reads it through ReadBody() after this method has
  // returned.
  response_.clear();
  rpc::AppendFrame(&response_, body);
  nghttp2_data_provider provider;
  provider.source.ptr = this;
  provider.read_callback = ReadResponse;
  if (headersSent_) {
    nghttp2_submit_data(conn_->session(), NGHTTP2_FLAG_NONE, streamId_, &provider);
    return;
  }
  const nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", rpc::kGrpcContentType)};
  nghttp2_submit_response(conn_->session(), streamId_, headers, 2, &provider);
}

long Call::ReadBody(uint8_t* buf, size_t length, uint32_t* flags) {
  size_t n = std::min(length, response_.size() - responseSent_);
  std::memcpy(buf, response_.data() + responseSent_, n);
  responseSent_ += n;
  // EOF ends the DATA with its last piece, while NO_END_STREAM leaves the stream open for the
  // trailers, which carry the status and close it.
  if (responseSent_ == response_.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const nghttp2_nv trailers[] = {Header(rpc::kGrpcStatusKey, "0")};
    nghttp2_submit_trailer(conn_->session(), streamId_, trailers, 1);
  }
  return static_cast<long>(n);
}

// The HTTP status is 200 even for a failure, as gRPC puts the result in grpc-status. If no headers
// went out before, one header block carries everything, and the null data provider ends the stream
// with it.
void Call::answerStatus(int code, const std::string& desc) {
  if (answered_) return;
  answered_ = true;
  const std::string status = std::to_string(code), message = PercentEncode(desc);
  if (headersSent_) {
    const nghttp2_nv trailers[] = {Header(rpc::kGrpcStatusKey, status), Header(rpc::kGrpcMessageKey, message)};
    nghttp2_submit_trailer(conn_->session(), streamId_, trailers, 2);
    return;
  }
  const nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", rpc::kGrpcContentType),
                                Header(rpc::kGrpcStatusKey, status), Header(rpc::kGrpcMessageKey, message)};
  nghttp2_submit_response(conn_->session(), streamId_, headers, 4, nullptr);
}

// Only keeps the RunEnd. Nothing is stored before the half close, so a second message can still
// refuse the whole stream.
void Call::onRunEnd(std::string_view body) {
  rpc::RunEnd end;
  if (runEnd_) return refuseEndRun(rpc::kInternal, "more than one RunEnd", "decode");
  if (!rpc::DecodeRunEnd(body, &end)) return refuseEndRun(rpc::kInternal, "failed to decode RunEnd", "decode");
  runEnd_ = std::move(end);
}

// Unlike fail(), answers at once: an EndRun stream has no writer stream to wait for.
void Call::refuseEndRun(int code, const std::string& desc, std::string_view reason) {
  if (state_ == State::kFailed) return;
  state_ = State::kFailed;
  conn_->context().metrics->Count("stream", "refused", reason);
  conn_->context().log->Line("EndRun from " + conn_->peer().address + ": " + desc);
  body_.clear();
  headHave_ = 0;
  answerStatus(code, desc);
  conn_->Flush();
}

void Call::endRunHalfClosed() {
  if (headHave_ > 0 || !body_.empty())
    return refuseEndRun(rpc::kInternal, "the stream ended inside a message", "truncated");
  if (!runEnd_) return refuseEndRun(rpc::kInternal, "no RunEnd", "decode");
  // Capped first, as a value above INT64_MAX would turn negative in the cast.
  const int64_t run = static_cast<int64_t>(std::min<uint64_t>(runEnd_->run, INT64_MAX));
  std::optional<Connection::ServedRun> served = conn_->TakeServedRun(run);
  // Only the client that sent the run may say how its command ended, and
  // only once: the run's id alone proves nothing.
  if (!served)
    return refuseEndRun(rpc::kPermissionDenied,
                        "run " + std::to_string(runEnd_->run) + " was not sent on this connection", "not_served");
  if (served->ending == store::Ending::kRunning)
    return refuseEndRun(rpc::kFailedPrecondition, "run " + std::to_string(run) + " has not ended", "early");
  store::Outcome o;
  o.command = rpc::CommandText(runEnd_->command);
  o.exitStatus = runEnd_->exitStatus;
  o.signal = runEnd_->signal;
  o.durationNs = static_cast<int64_t>(std::min<uint64_t>(runEnd_->durationNs, INT64_MAX));
  const ServeContext& ctx = conn_->context();
  // A stream that broke or was cancelled was told to the hook at its end.
  if (ctx.hook != nullptr && served->ending == store::Ending::kAnswered && store::Failed(served->ending, o))
    hookRun_ = FailedRun{run, served->cert, served->ending, o};
  // Comes last because it moves o away, after hookRun_ has taken its copy. endRunProgress() polls
  // the ticket for the result.
  outcome_ = ctx.writer->SetOutcome(run, std::move(o), conn_->worker(), tag_);
}

void Call::endRunProgress() {
  if (outcome_ == nullptr || outcomeDone_) return;
  OutcomeTicket::Result r = outcome_->Poll();
  if (!r.done) return;
  outcomeDone_ = true;
  if (!r.failed.ok()) {
    conn_->context().log->Line("EndRun from " + conn_->peer().address +
                               ": cannot store the outcome: " + r.failed.error().message());
    if (!streamClosed_ && !conn_->closed()) answerStatus(rpc::kUnavailable, "cannot store the outcome");
  } else {
    // The hook hears of the run only after the outcome is stored, and does so even if the client
    // has gone meanwhile.
    if (hookRun_) conn_->context().hook->Submit(std::move(*hookRun_));
    if (!streamClosed_ && !conn_->closed()) sendMessage("");
  }
  conn_->Flush();
  if (Finished()) conn_->CallFinished(this);
}

}  // namespace collector
