/*
 * Turns a stream's DATA into messages for its call, submits the call's answer to nghttp2, and
 * works out when received bytes return to the flow-control window. OnData runs the deframer and
 * hands over whole messages; OnInputEnd, OnHalfClose and OnClose tell the call what comes after
 * them. A response body is not sent at once: SendMessage stores it and nghttp2 pulls it through
 * ReadBody. New data, Taken, StopReading and ReleaseAll all end in settle, which derives the
 * returnable bytes from the running counters and passes them to consume.
 */
#include "engine/stream.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "engine/session.h"
#include "rpc/codec.h"
#include "rpc/protocol.h"

namespace engine {

namespace {

// grpc-message is percent-encoded: anything outside printable ASCII, and
// the percent sign itself.
std::string PercentEncode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Unsigned, or a byte from 0x80 up could be negative where char is signed and index outside
    // hex.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: a newline (0x0a) becomes %0A, a percent sign %25.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The result only points into its arguments. Without a NO_COPY flag nghttp2 copies both during the
// submit call, so locals such as Finish's status and text may die after it.
nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

ssize_t ReadResponse(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                     nghttp2_data_source* source, void*) {
  return static_cast<Stream*>(source->ptr)->ReadBody(buf, length, flags);
}

}  // namespace

// The first match wins when a name repeats. The pointer is into headers, so it lasts no longer
// than the Request.
const std::string* Request::Find(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

Stream::Stream(Session* session, int32_t id, size_t maxMessage) : session_(session), id_(id), deframer_(maxMessage) {}

Stream::~Stream() {
  // The call goes first: it may still hand back what it holds.
  call_.reset();
  release();
  // Withdraws a stall still reported to the session, as no later settle will.
  if (stalled_) session_->StalledChanged(false);
  // Whatever the stream still holds of the connection's window goes back.
  consume(received_ - consumed_);
}

const ConnectionInfo& Stream::connection() const { return session_->info(); }

void Stream::SendHeaders(std::initializer_list<Header> extra) {
  if (closed_ || headersSent_ || answered_) return;
  nghttp2_nv nv[8];
  size_t n = 0;
  nv[n++] = Nv(":status", "200");
  nv[n++] = Nv("content-type", rpc::kGrpcContentType);
  for (const Header& h : extra)
    if (n < std::size(nv)) nv[n++] = Nv(h.first, h.second);
  // Set only if nghttp2 accepted the headers; otherwise the answer still brings its own :status
  // and content-type.
  if (nghttp2_submit_headers(session_->raw(), NGHTTP2_FLAG_NONE, id_, nullptr, nv, n, nullptr) >= 0)
    headersSent_ = true;
  session_->WantWrite();
}

void Stream::SendMessage(std::string_view body) {
  if (closed_ || answered_) return;
  // Set before the body goes out: ReadBody adds the OK status itself, so a later Finish must do
  // nothing.
  answered_ = true;
  response_ = std::make_unique<std::string>();
  rpc::AppendFrame(response_.get(), body);
  nghttp2_data_provider provider;
  provider.source.ptr = this;
  provider.read_callback = ReadResponse;
  if (headersSent_) {
    nghttp2_submit_data(session_->raw(), NGHTTP2_FLAG_NONE, id_, &provider);
  } else {
    const nghttp2_nv nv[] = {Nv(":status", "200"), Nv("content-type", rpc::kGrpcContentType)};
    nghttp2_submit_response(session_->raw(), id_, nv, 2, &provider);
  }
  session_->WantWrite();
}

// May run several times for one body: 40000 bytes read with a length of 16384 go as 16384, 16384
// and 7232.
long Stream::ReadBody(uint8_t* buf, size_t length, uint32_t* flags) {
  size_t n = std::min(length, response_->size() - responseSent_);
  std::memcpy(buf, response_->data() + responseSent_, n);
  responseSent_ += n;
  // EOF ends the body, while NO_END_STREAM leaves the stream open for the trailers, which have to
  // be submitted here.
  if (responseSent_ == response_->size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const nghttp2_nv trailers[] = {Nv(rpc::kGrpcStatusKey, "0")};
    nghttp2_submit_trailer(session_->raw(), id_, trailers, 1);
  }
  return static_cast<long>(n);
}

void Stream::Finish(int code, std::string_view message, std::initializer_list<Header> extra) {
  if (closed_ || answered_) return;
  answered_ = true;
  const std::string status = std::to_string(code), text = PercentEncode(message);
  nghttp2_nv nv[8];
  size_t n = 0;
  if (!headersSent_) {
    nv[n++] = Nv(":status", "200");
    nv[n++] = Nv("content-type", rpc::kGrpcContentType);
  }
  nv[n++] = Nv(rpc::kGrpcStatusKey, status);
  nv[n++] = Nv(rpc::kGrpcMessageKey, text);
  // Extras beyond the array are dropped: six fit after sent headers, four in a trailers-only
  // response.
  for (const Header& h : extra)
    if (n < std::size(nv)) nv[n++] = Nv(h.first, h.second);
  if (headersSent_)
    nghttp2_submit_trailer(session_->raw(), id_, nv, n);
  else
    nghttp2_submit_response(session_->raw(), id_, nv, n, nullptr);
  session_->WantWrite();
}

void Stream::Reset(uint32_t code) {
  if (closed_) return;
  nghttp2_submit_rst_stream(session_->raw(), NGHTTP2_FLAG_NONE, id_, code);
  session_->WantWrite();
}

void Stream::OnData(const uint8_t* data, size_t len) {
  received_ += static_cast<int64_t>(len);
  std::string_view in(reinterpret_cast<const char*>(data), len);
  // Both conditions are checked again for each message, because the call may stop reading from
  // inside OnMessage.
  while (reading_ && call_ != nullptr) {
    rpc::Deframer::Message m;
    rpc::Deframer::Step step = deframer_.Next(&in, &m);
    if (step == rpc::Deframer::Step::kNeedMore) break;
    if (step == rpc::Deframer::Step::kCompressed) {
      reading_ = false;
      call_->OnBadInput(BadInput::kCompressed, "");
      break;
    }
    if (step == rpc::Deframer::Step::kTooLarge) {
      reading_ = false;
      call_->OnBadInput(BadInput::kTooLarge, std::to_string(deframer_.Announced()));
      break;
    }
    const auto wire = static_cast<int64_t>(m.wireBytes);
    // Counted before OnMessage, so that a Taken made inside it finds the message already handed
    // over.
    handed_ += wire;
    // What of it went back while it was incomplete: the bytes the budget
    // paid for, which it now has back.
    if (m.earlier > 0 && charged_ > 0) {
      splits_.push_back({handed_, charged_});
      splitPre_ += charged_;
    }
    // Only after the split has recorded charged_, which this zeroes.
    release();
    inputPending_ = true;
    call_->OnMessage(m.body, wire);
  }
  settle();
}

void Stream::OnInputEnd() {
  if (!inputPending_) return;
  // Cleared before the call hears, so a repeat before the next message does nothing.
  inputPending_ = false;
  if (call_ != nullptr) call_->OnInputEnd();
}

void Stream::OnHalfClose() {
  if (halfClosed_) return;
  halfClosed_ = true;
  if (!reading_ || call_ == nullptr) return;
  OnInputEnd();
  if (deframer_.Midway()) {
    reading_ = false;
    call_->OnBadInput(BadInput::kTruncated, "");
    settle();
    return;
  }
  call_->OnHalfClose();
}

void Stream::OnClose(Closure how, uint32_t code, std::string_view why) {
  if (closed_) return;
  // Messages already delivered get their end of input before the closure is told.
  OnInputEnd();
  closed_ = true;
  if (call_ != nullptr) call_->OnClose(how, code, why);
}

void Stream::Taken(int64_t wireBytes) {
  taken_ += wireBytes;
  // A split leaves only when its whole message is taken; from then on taken_ covers those bytes,
  // and keeping pre would subtract them twice.
  while (!splits_.empty() && splits_.front().end <= taken_) {
    splitPre_ -= splits_.front().pre;
    splits_.pop_front();
  }
  settle();
}

void Stream::StopReading() {
  reading_ = false;
  // The unfinished message is discarded, so settle no longer counts it as held.
  deframer_.Reset();
  release();
  settle();
}

void Stream::release() {
  if (charged_ > 0 && session_->unfinished() != nullptr) session_->unfinished()->Give(charged_);
  charged_ = 0;
}

void Stream::ReleaseAll() {
  owing_ = false;
  settle();
}

// Example: 60 bytes of a 100-byte message arrive and the budget pays, so 60 go back. The other 40
// complete it: handed_ is 100, splitPre_ 60, owed 40, and nothing more goes back. Taken(100)
// brings owed to 0 and returns the last 40.
void Stream::settle() {
  // What the call still owes: messages handed to it and not yet taken, less
  // what of them went back while they were incomplete.
  int64_t owed = owing_ && call_ != nullptr ? (handed_ - taken_) - splitPre_ : 0;
  // The message in progress goes back as far as the budget pays for it.
  const int64_t partial = reading_ && call_ != nullptr ? static_cast<int64_t>(deframer_.Held()) : 0;
  if (partial > charged_) {
    Budget* budget = session_->unfinished();
    // All or nothing: if the budget refuses, charged_ stays and the whole difference is owed. With
    // no budget charged_ still grows, so the split accounting works the same.
    if (budget == nullptr || budget->TryTake(partial - charged_)) charged_ = partial;
    owed += partial - charged_;
  }
  const bool stalled = session_->unfinished() != nullptr && partial > charged_;
  // Only changes are reported, so the session hears true and false in turn.
  if (stalled != stalled_) {
    stalled_ = stalled;
    session_->StalledChanged(stalled);
  }
  // Everything else received (bytes after the call stopped reading, a
  // refused stream's) goes back now.
  consume(received_ - owed - consumed_);
}

void Stream::consume(int64_t n) {
  // Keeps consumed_ from passing received_, so no byte is given back twice.
  n = std::min(n, received_ - consumed_);
  if (n <= 0) return;
  consumed_ += n;
  session_->Consume(id_, n);
}

}  // namespace engine
