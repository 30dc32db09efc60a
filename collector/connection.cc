/*
 * Drives one client connection between its socket and an nghttp2 session. Bytes read go through
 * TLS, if it is on, into the session, whose callbacks find the stream's Call and pass it headers,
 * data and the stream's close; frames the session makes collect in out_ and are written as the
 * socket takes them. Start() has to come before any event. Nothing is sent while the session is
 * parsing, and calls are erased only in reapCalls() or the destructor, so that no callback loses
 * the object it works on.
 */
#include "collector/connection.h"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "collector/worker.h"
#include "net/tls.h"
#include "sys/syserr.h"

namespace collector {

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Reads per readiness event, so that one busy peer does not hold the loop.
constexpr int kReadsPerEvent = 4;
// Output the peer has not read yet, past which frames stay in the session.
constexpr size_t kMaxOut = 256 * 1024;

Connection* self(void* p) { return static_cast<Connection*>(p); }

// Only a request opens a Call. Trailers arrive as HEADERS too, and without this check they would
// replace the stream's Call with a new one.
int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return self(user)->onBeginHeaders(frame->hd.stream_id);
}

// Trailers are skipped, so they cannot change the path or certname the stream was admitted with.
int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return self(user)->onHeader(frame->hd.stream_id, std::string_view(reinterpret_cast<const char*>(name), namelen),
                              std::string_view(reinterpret_cast<const char*>(value), valuelen));
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) { return self(user)->onFrameRecv(frame); }

int OnDataChunk(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data, size_t len, void* user) {
  return self(user)->onDataChunk(streamId, data, len);
}

int OnStreamClose(nghttp2_session*, int32_t streamId, uint32_t code, void* user) {
  return self(user)->onStreamClose(streamId, code);
}

int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) { return self(user)->onFrameSend(frame); }

nghttp2_session_callbacks* Callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(c, OnHeader);
    // A value HTTP would not allow (a control character) would reset the
    // stream; the certname is taken as sent instead, any bytes, and kept
    // and shown safely quoted.
    nghttp2_session_callbacks_set_on_invalid_header_callback(c, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, OnFrameSend);
    return c;
  }();
  return cbs;
}

nghttp2_option* Options() {
  static nghttp2_option* opt = [] {
    nghttp2_option* o;
    nghttp2_option_new(&o);
    // The window goes back only for what the writer has taken.
    nghttp2_option_set_no_auto_window_update(o, 1);
    // The few response headers are not worth a dynamic table that every
    // held connection would keep.
    nghttp2_option_set_max_deflate_dynamic_table_size(o, 0);
    return o;
  }();
  return opt;
}

}  // namespace

Connection::Connection(Worker* worker, int fd, Peer peer, Clock::time_point now)
    : worker_(worker), fd_(fd), peer_(std::move(peer)), accepted_(now), lastHeard_(now) {
  context().metrics->ConnectionOpened();
}

Connection::~Connection() {
  calls_.clear();  // before the session: they give back their window through it
  if (session_ != nullptr) nghttp2_session_del(session_);
  // After close() the descriptor's number may already belong to another socket, so it must not be
  // closed twice.
  if (!closed_) ::close(fd_);
  context().gate->ReleaseConnection();
  context().metrics->ConnectionClosed();
}

const ServeContext& Connection::context() const { return worker_->context(); }

bool Connection::tls() const { return context().tls != nullptr; }

// Returns false if the connection closed itself on the way; even the first sendFrames() can do
// that, hence the check at the end. Without TLS the handshake counts as done from the start; with
// it, the SETTINGS wait in the session until readSome() completes the handshake.
bool Connection::Start() {
  const ServeContext& ctx = context();
  if (ctx.tls) {
    auto s = net::TlsSession::NewServer(ctx.tls);
    if (!s.ok()) {
      close("refused", "tls", s.error().message());
      return false;
    }
    tlsSession_ = std::move(*s);
  } else {
    handshaken_ = true;
  }
  if (nghttp2_session_server_new2(&session_, Callbacks(), this, Options()) != 0) {
    session_ = nullptr;
    close("refused", "memory", "cannot make an HTTP/2 session");
    return false;
  }
  const int limit = ctx.gate->limits().maxConnectionStreams;
  const nghttp2_settings_entry settings[] = {
      // A little over the limit, so that streams past it are refused with a
      // status that says why rather than a bare REFUSED_STREAM.
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(limit + 8)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(ctx.streamWindow)},
      // No dynamic header table: saves its memory on every connection.
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16384},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, sizeof settings / sizeof settings[0]);
  // Gives streams up to the limit room to fill their own windows, so that one waiting on the
  // writer does not stall the others. The product is taken in 64 bits and capped at the largest
  // window HTTP/2 allows: 1 MiB times 4096 streams would be 4294967296 and becomes 2147483647.
  const int64_t window = std::min<int64_t>(static_cast<int64_t>(ctx.streamWindow) * limit, INT32_MAX);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(window));
  worker_->loop()->Watch(fd_, EPOLLIN, this);
  interest_ = EPOLLIN;
  if (handshaken_) sendFrames();
  return !closed_;
}

// A hangup or an error leads to a read as well, where recv() reports the cause. Each step may
// close the connection, hence the repeated checks. sendFrames() sends what the callbacks queued
// during the read, and reapCalls() comes last, even after a close, when the session's callbacks
// have returned.
void Connection::OnEvents(uint32_t events) {
  if (closed_) return;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readSome();
  if (!closed_ && (events & EPOLLOUT)) writeOut();
  if (!closed_) sendFrames();
  reapCalls();
}

void Connection::readSome() {
  char buf[kReadChunk];
  for (int i = 0; i < kReadsPerEvent && !closed_; i++) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0) {
      // An empty first argument marks an ordinary end, which close() neither counts nor logs.
      close("", "", "closed by the peer");
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      close("broken", "read", sys::Describe(errno));
      return;
    }
    lastHeard_ = Clock::now();
    pingSent_.reset();
    if (tlsSession_ == nullptr) {
      feed(buf, static_cast<size_t>(n));
    } else {
      tlsSession_->Feed(std::string_view(buf, static_cast<size_t>(n)));
      if (!handshaken_) {
        auto done = tlsSession_->Handshake();
        // Taken before the result is looked at: a failed handshake may have left an alert in the
        // output, which writeOut() then tries to send before the close.
        tlsSession_->TakeOutput(&out_);
        if (!done.ok()) {
          writeOut();
          close("refused", "tls", "TLS handshake: " + done.error().message());
          return;
        }
        if (!*done) {
          writeOut();
          continue;
        }
        // Goes on to the decryption below, because the read that finished the handshake may
        // already hold the client's first HTTP/2 bytes.
        handshaken_ = true;
        if (context().verifyClients) peerCertificate_ = tlsSession_->Peer();
        sendFrames();  // the server's SETTINGS
      }
      // The loop's buffer, not the connection's: thousands of idle
      // connections are held open at once. Emptied before each use, since
      // feeding may close this connection but reads no other.
      std::string& plain = worker_->DecryptBuffer();
      plain.clear();
      auto more = tlsSession_->Decrypt(&plain);
      if (!more.ok()) {
        close("broken", "tls", "TLS: " + more.error().message());
        return;
      }
      if (!plain.empty()) feed(plain.data(), plain.size());
      if (!*more && !closed_) {
        close("", "", "closed by the peer");
        return;
      }
    }
    if (static_cast<size_t>(n) < sizeof buf) return;
  }
}

// inRecv_ covers the time in which nghttp2 runs the callbacks, since it does not allow sending
// from inside them. Flush() holds back during it, and OnEvents() sends when the read is over.
void Connection::feed(const char* data, size_t len) {
  inRecv_ = true;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), len);
  inRecv_ = false;
  if (rv < 0) {
    // The session has queued its GOAWAY; it goes out before the close.
    sendFrames();
    std::string why = nghttp2_strerror(static_cast<int>(rv));
    if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) why = "not an HTTP/2 client (no connection preface)";
    close("broken", "protocol", "HTTP/2: " + why);
  }
}

void Connection::Flush() {
  if (inRecv_) {
    flushWanted_ = true;
    return;
  }
  sendFrames();
}

// nghttp2's buffer is valid only until the next call into it, so each piece is copied or encrypted
// at once. The limit is tested before a piece is added, so the unsent output can pass kMaxOut by
// that piece; the rest stays in the session until EPOLLOUT brings OnEvents() back here.
void Connection::sendFrames() {
  if (closed_ || session_ == nullptr || !handshaken_) return;
  flushWanted_ = false;
  while (out_.size() - outSent_ < kMaxOut) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &p);
    if (n < 0) {
      close("broken", "protocol", std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    if (tlsSession_ != nullptr) {
      auto ok = tlsSession_->Encrypt(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)));
      if (!ok.ok()) {
        close("broken", "tls", "TLS: " + ok.error().message());
        return;
      }
      tlsSession_->TakeOutput(&out_);
    } else {
      out_.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
  }
  writeOut();
  if (closed_) return;
  // The session wants nothing more in either direction, as after a GOAWAY with the last stream
  // closed. Waiting for out_ to empty keeps the final frames from being cut off.
  if (out_.size() == outSent_ && nghttp2_session_want_read(session_) == 0 &&
      nghttp2_session_want_write(session_) == 0) {
    close("", "", "done");
  }
}

void Connection::writeOut() {
  while (outSent_ < out_.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; a plain send would raise SIGPIPE,
    // which by default ends the process.
    ssize_t n = send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      close("broken", "write", sys::Describe(errno));
      return;
    }
    outSent_ += static_cast<size_t>(n);
  }
  if (outSent_ == out_.size()) {
    // Nothing waits: the room goes back, since most connections are idle
    // most of the time.
    std::string().swap(out_);
    outSent_ = 0;
  } else if (outSent_ > 64 * 1024) {
    // The sent part is cut off only past 65536 bytes, as each cut moves the rest. With 200000
    // bytes queued and 70000 sent, 130000 move to the front; with 50000 sent, only outSent_
    // advances.
    out_.erase(0, outSent_);
    outSent_ = 0;
  }
  updateInterest();
}

void Connection::updateInterest() {
  if (closed_) return;
  // EPOLLOUT is asked for only while bytes wait, since a socket with free room is writable and
  // would wake the loop for nothing.
  uint32_t want = EPOLLIN | (outSent_ < out_.size() ? uint32_t{EPOLLOUT} : 0u);
  if (want == interest_) return;
  interest_ = want;
  worker_->loop()->Modify(fd_, want, this);
}

// Until the client's SETTINGS arrive, time counts from the accept, so a peer that trickles bytes
// gains none. Afterwards silence leads to one PING; readSome() clears pingSent_ on any input, and
// if it is still set after keepaliveAck the connection closes.
void Connection::Tick(Clock::time_point now) {
  if (closed_) return;
  const Timings& t = context().timings;
  if (!established_) {
    if (now - accepted_ >= t.handshake)
      close("refused", "handshake_timeout",
            "no TLS handshake and HTTP/2 preface within " + std::to_string(t.handshake.count() / 1000) + "s");
    return;
  }
  if (pingSent_) {
    if (now - *pingSent_ >= t.keepaliveAck) close("broken", "keepalive", "no answer to a keepalive PING");
    return;
  }
  if (now - lastHeard_ >= t.keepaliveIdle) {
    pingSent_ = now;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    sendFrames();
  }
}

void Connection::BeginShutdown() {
  if (closed_) return;
  shuttingDown_ = true;
  if (!established_) {
    close("", "", "shutdown");
    return;
  }
  // Names the last stream taken on: streams up to it may finish, and the client is told to open no
  // more. reapCalls() closes the connection when the last Call is gone.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  sendFrames();
  if (!closed_ && calls_.empty()) close("", "", "shutdown");
}

// Cancel() only queues the resets, so they are sent before the close. close() then finds the runs
// ended already and leaves their ending alone.
void Connection::CancelAll() {
  if (closed_) return;
  for (auto& [id, call] : calls_) call->Cancel();
  sendFrames();
  close("", "", "shutdown");
}

void Connection::RunServed(int64_t run, std::string cert) {
  // A connection that carries run after run (a long-lived client) keeps
  // only the latest: an outcome comes right after its run's answer.
  constexpr size_t kKept = 256;
  if (served_.size() >= kKept) served_.erase(served_.begin());
  // Stays kRunning until RunEnded() replaces it; an EndRun that comes sooner is refused as early.
  served_[run] = ServedRun{std::move(cert), store::Ending::kRunning};
}

void Connection::RunEnded(int64_t run, store::Ending ending) {
  auto it = served_.find(run);
  if (it != served_.end()) it->second.ending = ending;
}

std::optional<Connection::ServedRun> Connection::TakeServedRun(int64_t run) {
  auto it = served_.find(run);
  if (it == served_.end()) return std::nullopt;
  ServedRun r = std::move(it->second);
  served_.erase(it);
  return r;
}

void Connection::CallFinished(Call*) {
  // Freed outside the call's own code and the session's callbacks.
  worker_->ReapLater(this);
}

void Connection::reapCalls() {
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->second->Finished()) {
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
  if (!closed_ && shuttingDown_ && calls_.empty()) {
    sendFrames();
    if (!closed_) close("", "", "shutdown");
  }
}

void Connection::close(std::string_view how, std::string_view reason, std::string_view why) {
  if (closed_) return;
  // Set first, so that a nested close() returns at once and a Call's consume() no longer touches
  // the session.
  closed_ = true;
  if (!how.empty()) {
    context().metrics->Count("connection", how, reason);
    context().log->Line("connection from " + peer_.address + ": " + std::string(why));
  }
  // Unwatched before the descriptor is closed, as the kernel may then give its number to another
  // socket.
  worker_->loop()->Unwatch(fd_);
  ::close(fd_);
  for (auto& [id, call] : calls_) {
    call->ConnectionLost(why == "shutdown" ? "the collector is stopping"
                                           : "the connection was lost: " + std::string(why));
  }
  worker_->Closed(this);
}

int Connection::onBeginHeaders(int32_t streamId) {
  auto call = std::make_unique<Call>(this, streamId);
  Call* raw = call.get();
  calls_[streamId] = std::move(call);
  // Lets the later callbacks get the Call straight from the stream. The raw pointer holds because
  // reapCalls() keeps a Call until its stream is closed.
  nghttp2_session_set_stream_user_data(session_, streamId, raw);
  return 0;
}

int Connection::onHeader(int32_t streamId, std::string_view name, std::string_view value) {
  auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session_, streamId));
  if (call != nullptr) call->OnHeader(name, value);
  return 0;
}

int Connection::onFrameRecv(const void* f) {
  const auto* frame = static_cast<const nghttp2_frame*>(f);
  const bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // The client's own SETTINGS, not its ACK of the server's, completes the HTTP/2 preface and
      // ends the handshake timeout in Tick().
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) established_ = true;
      return 0;
    case NGHTTP2_HEADERS: {
      auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session_, frame->hd.stream_id));
      if (call == nullptr) return 0;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        call->OnHeadersDone(endStream);
      else if (endStream)
        call->OnHalfClose();  // trailers from the client
      return 0;
    }
    case NGHTTP2_DATA: {
      if (!endStream) return 0;
      auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session_, frame->hd.stream_id));
      if (call != nullptr) call->OnHalfClose();
      return 0;
    }
    default: return 0;
  }
}

int Connection::onDataChunk(int32_t streamId, const uint8_t* data, size_t len) {
  // Bytes that no Call takes still count against the connection's window; unless they are given
  // back, it would shrink for the other streams.
  auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session_, streamId));
  if (call != nullptr)
    call->OnData(data, len);
  else
    nghttp2_session_consume(session_, streamId, len);
  return 0;
}

int Connection::onStreamClose(int32_t streamId, uint32_t code) {
  auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session_, streamId));
  if (call != nullptr) call->OnStreamClose(code);
  return 0;
}

int Connection::onFrameSend(const void* f) {
  const auto* frame = static_cast<const nghttp2_frame*>(f);
  // nghttp2 returns 0 for a stream the client has not ended and -1 for one it does not know, so
  // only the first kind is reset. NO_ERROR tells the client that the answer it got stands.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      nghttp2_session_get_stream_remote_close(session_, frame->hd.stream_id) == 0) {
    // Answered while the client is still sending: what it sends is not wanted.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

}  // namespace collector
