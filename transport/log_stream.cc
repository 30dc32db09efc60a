#include "transport/log_stream.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rpc/codec.h"
#include "rpc/protocol.h"
#include "rpc/resume.h"
#include "rpc/run_end.h"

namespace transport {
namespace {

constexpr char kUserAgent[] = "morvix-client/" MORVIX_VERSION;
// The most header bytes (names and values) the answer may carry in all.
constexpr size_t kMaxHeaderBytes = 16384;
// Read consumed bytes are dropped from the front of the buffer once this
// many have gathered, so the buffer neither moves per line nor grows.
constexpr size_t kCompactAt = 65536;

// "30s", "250ms", "1.5s": how long a wait lasted, for the descriptions.
std::string duration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms) / 1000);
  return std::string(buf) + "s";
}

// gRPC allows only printable ASCII in text metadata; a value outside it
// would be refused or mangled by the server, so it is never sent.
sys::Status checkMetadata(std::string_view key, std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c <= 0x7e) continue;
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", c);
    return sys::Error::Status(rpc::kInternal, "metadata \"" + std::string(key) + "\" holds the byte " + byte +
                                                  " at offset " + std::to_string(i) +
                                                  ": text metadata allows only printable ASCII (0x20-0x7e)");
  }
  return {};
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

}  // namespace

// The session's callbacks, each handing its event to the stream that owns
// the session (user_data).
struct SessionCallbacks {
  static LogStream* self(void* p) { return static_cast<LogStream*>(p); }

  static ssize_t readData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
                          void* user) {
    return self(user)->readData(buf, length, flags);
  }

  static ssize_t readEndRun(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
    return self(user)->readEndRun(buf, length, flags);
  }

  static ssize_t readStartRun(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source*, void* user) {
    return self(user)->readStartRun(buf, length, flags);
  }

  static bool isStartRun(LogStream* s, int32_t streamId) { return s->startRunOpen_ && streamId == s->startRunId_; }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*) { return 0; }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    LogStream* s = self(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == s->endRunId_ && !s->endRunDone_) {
      s->endRunAnswer_.Header(std::string_view(reinterpret_cast<const char*>(name), namelen),
                              std::string_view(reinterpret_cast<const char*>(value), valuelen),
                              frame->headers.cat == NGHTTP2_HCAT_HEADERS);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && isStartRun(s, frame->hd.stream_id)) {
      s->startRunAnswer_.Header(std::string_view(reinterpret_cast<const char*>(name), namelen),
                                std::string_view(reinterpret_cast<const char*>(value), valuelen),
                                frame->headers.cat == NGHTTP2_HCAT_HEADERS);
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s->streamId_) return 0;
    return s->onHeader(frame->headers.cat == NGHTTP2_HCAT_HEADERS,
                       std::string_view(reinterpret_cast<const char*>(name), namelen),
                       std::string_view(reinterpret_cast<const char*>(value), valuelen));
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    LogStream* s = self(user);
    const bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) s->onSettings();
        return 0;
      case NGHTTP2_GOAWAY:
        s->onGoaway(
            frame->goaway.last_stream_id, frame->goaway.error_code,
            std::string_view(reinterpret_cast<const char*>(frame->goaway.opaque_data), frame->goaway.opaque_data_len));
        return 0;
      case NGHTTP2_HEADERS:
        if (frame->hd.stream_id == s->endRunId_ && !s->endRunDone_) {
          if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
            if (sys::Status err = s->endRunAnswer_.HeadersDone(endStream); !err.ok()) {
              s->finishEndRun(std::move(err), true);
              return 0;
            }
          }
          if (endStream) s->endRunEnded();
          return 0;
        }
        if (isStartRun(s, frame->hd.stream_id)) {
          if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
            if (sys::Status err = s->startRunAnswer_.HeadersDone(endStream); !err.ok()) {
              s->finishStartRun(std::move(err), true);
              return 0;
            }
          }
          if (endStream) s->startRunEnded();
          return 0;
        }
        if (frame->hd.stream_id != s->streamId_) return 0;
        if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) return s->onHeadersDone(endStream);
        return endStream ? s->onStreamEnd() : 0;
      case NGHTTP2_DATA:
        if (frame->hd.stream_id == s->endRunId_ && !s->endRunDone_) {
          if (endStream) s->endRunEnded();
          return 0;
        }
        if (isStartRun(s, frame->hd.stream_id)) {
          if (endStream) s->startRunEnded();
          return 0;
        }
        if (frame->hd.stream_id != s->streamId_) return 0;
        return endStream ? s->onStreamEnd() : 0;
      default: return 0;
    }
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data, size_t len, void* user) {
    LogStream* s = self(user);
    if (streamId == s->endRunId_ && !s->endRunDone_) {
      if (sys::Status err = s->endRunAnswer_.Data(std::string_view(reinterpret_cast<const char*>(data), len));
          !err.ok())
        s->finishEndRun(std::move(err), true);
      return 0;
    }
    if (isStartRun(s, streamId)) {
      if (sys::Status err = s->startRunAnswer_.Data(std::string_view(reinterpret_cast<const char*>(data), len));
          !err.ok())
        s->finishStartRun(std::move(err), true);
      return 0;
    }
    if (streamId != s->streamId_) return 0;
    return s->onData(std::string_view(reinterpret_cast<const char*>(data), len));
  }

  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t code, void* user) {
    LogStream* s = self(user);
    if (streamId == s->endRunId_ && !s->endRunDone_) {
      if (code != NGHTTP2_NO_ERROR)
        s->finishEndRun(ErrorForReset(code), false);
      else
        s->endRunEnded();
      return 0;
    }
    if (isStartRun(s, streamId)) {
      // Closed without the server's end of the call: reset, or refused.
      s->finishStartRun(code != NGHTTP2_NO_ERROR ? ErrorForReset(code)
                                                 : sys::Error::Status(rpc::kUnavailable, "the call ended unanswered"),
                        false);
      return 0;
    }
    if (streamId != s->streamId_) return 0;
    return s->onStreamClose(code);
  }

  // Why the session refused what the server sent, for the report that
  // follows when the session answers it with RST_STREAM or GOAWAY.
  static int onError(nghttp2_session*, int, const char* msg, size_t len, void* user) {
    self(user)->h2Error_.assign(msg, len);
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    LogStream* s = self(user);
    // The session ends the connection, or our stream, over a protocol error
    // of the server's: the call is over now, not at the next time bound.
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      // The session says why in the GOAWAY's debug data.
      if (frame->goaway.opaque_data_len > 0)
        s->h2Error_.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data), frame->goaway.opaque_data_len);
      s->onProtocolError(frame->goaway.error_code);
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM && frame->hd.stream_id == s->streamId_ &&
        frame->rst_stream.error_code != NGHTTP2_NO_ERROR && frame->rst_stream.error_code != NGHTTP2_CANCEL)
      s->onProtocolError(frame->rst_stream.error_code);
    if (frame->hd.stream_id == s->streamId_ && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS))
      s->onFrameSent(frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    return 0;
  }
};

LogStream::LogStream(net::Dial dial, net::ConnectOptions options, Request request, StreamLimits limits)
    : request_(std::move(request)), limits_(limits) {
  const Clock::time_point now = Clock::now();
  if (!begin(now)) return;
  connector_ = std::make_unique<net::Connector>(std::move(dial), std::move(options), connectDeadline_);
  // A failure known at once (a port that can never be dialled) shows now.
  Advance(0, now);
}

LogStream::LogStream(std::unique_ptr<net::Link> link, Request request, StreamLimits limits)
    : request_(std::move(request)), limits_(limits) {
  const Clock::time_point now = Clock::now();
  if (!begin(now)) return;
  link_ = std::move(link);
  startSession(now);
  writeLink(now);
}

bool LogStream::begin(Clock::time_point now) {
  connectDeadline_ = now + limits_.connect;
  if (sys::Status err = checkMetadata(rpc::kCertKey, request_.cert); !err.ok()) {
    openError_ = std::move(err);
    phase_ = Phase::kDone;
    return false;
  }
  return true;
}

LogStream::~LogStream() {
  if (session_) nghttp2_session_del(session_);
}

pollfd LogStream::PollFd() const {
  pollfd p{-1, 0, 0};
  if (phase_ == Phase::kConnecting) {
    net::Connector::Wait w = connector_->Next();
    p.fd = w.fd;
    p.events = w.events;
  } else if (link_) {
    p.fd = link_->Fd();
    p.events = link_->Events();
    if (!wire_.empty()) p.events |= POLLOUT;
  }
  return p;
}

size_t LogStream::held() const { return (out_.size() - sent_) + wire_.size() + (link_ ? link_->Buffered() : 0); }

std::optional<Clock::time_point> LogStream::NextDeadline() const {
  switch (phase_) {
    case Phase::kConnecting:
    case Phase::kStarting: return connectDeadline_;
    case Phase::kOpen: {
      if (ended_) return endRunDone_ ? std::nullopt : endRunDeadline_;
      std::optional<Clock::time_point> at = answerDeadline_;
      if (stallSince_) {
        Clock::time_point stall = *stallSince_ + limits_.sendStall;
        if (!at || stall < *at) at = stall;
      }
      return at;
    }
    case Phase::kDone: return std::nullopt;
  }
  return std::nullopt;
}

void LogStream::Advance(short revents, Clock::time_point now) {
  if (phase_ == Phase::kConnecting) {
    connector_->Advance(revents);
    switch (connector_->state()) {
      case net::Connector::State::kConnecting: return;
      case net::Connector::State::kFailed: failOpen(connector_->error()); return;
      case net::Connector::State::kReady:
        link_ = connector_->TakeLink();
        note_ = connector_->TakeNote();
        connector_.reset();
        startSession(now);
        // The server's first bytes may have come with the end of the TLS
        // handshake, already inside the link where poll cannot see them.
        revents = POLLIN;
        break;
    }
  }
  if (!link_) return;
  if (revents & POLLOUT) {
    sys::Result<bool> moved = link_->Flush();
    if (!moved.ok()) return connectionLost(moved.error().message());
  }
  if (revents & (POLLIN | POLLHUP | POLLERR)) readLink(now);
  if (link_) writeLink(now);
  noteBacklog(now);
  checkTimers(now);
}

void LogStream::startSession(Clock::time_point now) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, SessionCallbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, SessionCallbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, SessionCallbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, SessionCallbacks::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, SessionCallbacks::onFrameSend);
  nghttp2_session_callbacks_set_error_callback2(cbs, SessionCallbacks::onError);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The server never pushes; a stream it would reserve is refused.
  nghttp2_option_set_max_reserved_remote_streams(opt, 0);
  const int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return failOpen(std::string("cannot start HTTP/2: ") + nghttp2_strerror(rv));
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, sizeof settings / sizeof settings[0]);
  phase_ = Phase::kStarting;
  (void)now;
}

void LogStream::onSettings() {
  if (phase_ != Phase::kStarting) return;
  phase_ = Phase::kOpen;
  submitRequest();
}

int32_t LogStream::submitCall(std::string_view path) {
  const bool sendLog = path == rpc::kSendLogPath;
  std::vector<nghttp2_nv> nva = {
      header(":method", "POST"),
      header(":scheme", request_.scheme),
      header(":path", path),
      header(":authority", request_.authority),
      header("content-type", rpc::kGrpcContentType),
      header("user-agent", kUserAgent),
      header("te", "trailers"),
      header(rpc::kCertKey, request_.cert),
  };
  if (sendLog && !request_.resume.empty()) nva.push_back(header(rpc::kResumeHeader, request_.resume));
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = sendLog                      ? SessionCallbacks::readData
                           : path == rpc::kStartRunPath ? SessionCallbacks::readStartRun
                                                        : SessionCallbacks::readEndRun;
  // The certname goes with the run's end too: the collector takes an end
  // only under the name its run was sent with.
  return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);
}

void LogStream::submitRequest() {
  const int32_t id = submitCall(rpc::kSendLogPath);
  if (id < 0) {
    end(sys::Error::Status(rpc::kUnavailable, std::string("cannot open the stream: ") + nghttp2_strerror(id)), false);
    return;
  }
  streamId_ = id;
  // The stall clock starts when the call can carry what waits.
  noteBacklog(Clock::now());
}

long LogStream::readData(uint8_t* buf, size_t length, uint32_t* flags) {
  // A resuming call learns from the response headers where to go on from.
  if (!request_.resume.empty() && !headersArrived_) {
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const size_t avail = out_.size() - sent_;
  if (avail == 0) {
    if (closeWanted_) {
      // The end of the stream goes in a frame of its own, after the last line.
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const size_t n = std::min(avail, length);
  std::memcpy(buf, out_.data() + sent_, n);
  sent_ += n;
  if (sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  } else if (sent_ >= kCompactAt) {
    out_.erase(0, sent_);
    sent_ = 0;
  }
  // Progress that counts: a whole buffer's worth taken since the clock
  // started. A server that grants a few bytes now and then keeps the
  // command held back all the same, and does not restart the clock.
  if (stallSince_) {
    takenSinceStall_ += n;
    if (takenSinceStall_ >= limits_.heldBytes) {
      stallSince_ = Clock::now();
      takenSinceStall_ = 0;
    }
  }
  return static_cast<long>(n);
}

void LogStream::readLink(Clock::time_point now) {
  std::string in;
  sys::Result<bool> r = link_->Read(&in);
  if (!in.empty() && session_) {
    const ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()), in.size());
    if (used < 0) {
      const std::string why = std::string("HTTP/2 error from the server: ") + nghttp2_strerror(static_cast<int>(used));
      if (phase_ == Phase::kStarting) return failOpen(why);
      return connectionLost(why);
    }
  }
  if (!r.ok()) {
    if (phase_ == Phase::kStarting) return failOpen(r.error().message());
    return connectionLost(r.error().message());
  }
  if (!*r) {
    if (phase_ == Phase::kStarting) return failOpen("the server closed the connection before its HTTP/2 settings");
    return connectionLost("the server closed the connection");
  }
  (void)now;
}

void LogStream::writeLink(Clock::time_point now) {
  if (!pushFrames(now)) return;
  // The link gathers what it is given; one flush sends the whole burst.
  sys::Result<bool> moved = link_->Flush();
  if (!moved.ok()) return connectionLost(moved.error().message());
}

bool LogStream::pushFrames(Clock::time_point) {
  for (;;) {
    if (!wire_.empty()) {
      sys::Result<size_t> took = link_->Write(wire_);
      if (!took.ok()) {
        connectionLost(took.error().message());
        return false;
      }
      wire_.erase(0, *took);
      if (!wire_.empty()) return true;
    }
    if (!session_) return true;
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      connectionLost(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n)));
      return false;
    }
    if (n == 0) return true;
    const std::string_view chunk(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    sys::Result<size_t> took = link_->Write(chunk);
    if (!took.ok()) {
      connectionLost(took.error().message());
      return false;
    }
    if (*took < chunk.size()) {
      wire_.assign(chunk.substr(*took));
      return true;
    }
  }
}

void LogStream::checkTimers(Clock::time_point now) {
  if (phase_ == Phase::kStarting && now >= connectDeadline_) {
    return failOpen("timed out after " + duration(limits_.connect) + " waiting for the server's HTTP/2 settings");
  }
  if (!endRunDone_ && endRunDeadline_ && now >= *endRunDeadline_) {
    finishEndRun(
        sys::Error::Status(rpc::kDeadlineExceeded,
                           "no answer within " + duration(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     *endRunDeadline_ - endRunStarted_))),
        true);
  }
  if (phase_ != Phase::kOpen || ended_) return;
  if (stallSince_ && now - *stallSince_ >= limits_.sendStall) {
    const std::string stalled = "server stopped reading the log stream for " + duration(limits_.sendStall);
    if (runId_) {
      // A named run is resumed, through the same target, where a collector
      // can take its lines: the connection is let go as if it broke, so that
      // the run waits detached for that, rather than reset (cancelled) and
      // its lines given up.
      connectionLost(stalled);
      return;
    }
    end(sys::Error::Status(rpc::kDeadlineExceeded, stalled), true);
    reportPending_ = true;
    return;
  }
  if (answerDeadline_ && now >= *answerDeadline_) {
    end(sys::Error::Status(rpc::kDeadlineExceeded, "no answer from the server within " + duration(limits_.answerWait) +
                                                       " of the end of the stream"),
        true);
  }
}

void LogStream::noteBacklog(Clock::time_point now) {
  // The clock runs from when something starts to wait, and stops only once
  // nothing does: everything queued has gone out (and the end of the stream
  // with it, once asked for).
  const bool waiting = held() > 0 || (closeWanted_ && !endSent_);
  if (!waiting || phase_ != Phase::kOpen || streamId_ <= 0 || ended_) {
    stallSince_.reset();
    takenSinceStall_ = 0;
  } else if (!stallSince_) {
    stallSince_ = now;
    takenSinceStall_ = 0;
  }
}

void LogStream::failOpen(std::string desc) {
  if (openError_.ok()) openError_ = sys::Error::Status(rpc::kUnavailable, std::move(desc));
  phase_ = Phase::kDone;
  connector_.reset();
  link_.reset();
  out_.clear();
  out_.shrink_to_fit();
  sent_ = 0;
}

void LogStream::end(sys::Status why, bool cancel) {
  if (ended_) return;
  ended_ = true;
  failure_ = std::move(why);
  if (cancel && session_ && streamId_ > 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId_, NGHTTP2_CANCEL);
    if (link_) writeLink(Clock::now());
  }
  // What was waiting will never go out.
  out_.clear();
  out_.shrink_to_fit();
  sent_ = 0;
}

void LogStream::connectionLost(const std::string& desc) {
  if (!ended_) broken_ = true;
  std::string text = desc;
  if (!goaway_.empty()) text += " (after " + goaway_ + ")";
  if (!endRunDone_) finishEndRun(sys::Error::Status(rpc::kUnavailable, text), false);
  if (startRunOpen_) finishStartRun(sys::Error::Status(rpc::kUnavailable, text), false);
  end(sys::Error::Status(rpc::kUnavailable, std::move(text)), false);
  link_.reset();
  phase_ = Phase::kDone;
}

int LogStream::onHeader(bool trailer, std::string_view name, std::string_view value) {
  if (ended_) return 0;
  headerBytes_ += name.size() + value.size();
  if (headerBytes_ > kMaxHeaderBytes) {
    end(sys::Error::Status(rpc::kResourceExhausted,
                           "the server's headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes"),
        true);
    return 0;
  }
  // The server asks for the run's outcome by naming the run.
  if (!trailer && name == rpc::kRunHeader) runId_ = rpc::ParseRunHeader(value);
  if (!trailer && name == rpc::kStoredHeader) stored_ = rpc::ParseStoredHeader(value);
  if (trailer && name == rpc::kRunHeader) trailerRun_ = rpc::ParseRunHeader(value);
  answer_.Header(name, value, trailer);
  return 0;
}

int LogStream::onHeadersDone(bool endStream) {
  if (ended_) return 0;
  if (sys::Status err = answer_.HeadersDone(endStream); !err.ok()) {
    end(std::move(err), true);
    return 0;
  }
  if (!endStream) {
    headersArrived_ = true;
    // The run is named: its start goes now, beside the lines.
    if (runId_ && startWanted_) openStartRun();
    if (deferred_ && session_ && streamId_ > 0) {
      deferred_ = false;
      nghttp2_session_resume_data(session_, streamId_);
    }
  }
  return endStream ? onStreamEnd() : 0;
}

int LogStream::onData(std::string_view bytes) {
  if (ended_) return 0;
  if (sys::Status err = answer_.Data(bytes); !err.ok()) end(std::move(err), true);
  return 0;
}

int LogStream::onStreamEnd() {
  if (ended_) return 0;
  rpc::ReceiveResponse r;
  sys::Status err = answer_.End(&r);
  if (err.ok()) response_ = std::move(r);
  // The server has finished: whatever the client still sends is not wanted.
  const bool ourSideOpen = !endSent_;
  end(std::move(err), false);
  if (ourSideOpen && session_ && streamId_ > 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId_, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int LogStream::onStreamClose(uint32_t code) {
  if (ended_) return 0;
  // Refused unprocessed: the run goes on elsewhere if it can.
  if (code == NGHTTP2_REFUSED_STREAM) broken_ = true;
  if (code == NGHTTP2_REFUSED_STREAM && !goaway_.empty()) {
    end(sys::Error::Status(rpc::kUnavailable, "the server refused the stream: " + goaway_), false);
  } else if (code != NGHTTP2_NO_ERROR) {
    end(ErrorForReset(code), false);
  } else {
    onStreamEnd();
  }
  return 0;
}

void LogStream::onGoaway(int32_t lastStreamId, uint32_t code, std::string_view debug) {
  goaway_ = "GOAWAY with error code " +
            ErrorForReset(code).message().substr(std::strlen("stream terminated by RST_STREAM with error code: "));
  if (!debug.empty()) goaway_ += " and debug data \"" + std::string(debug) + "\"";
  (void)lastStreamId;
}

void LogStream::onProtocolError(uint32_t code) {
  std::string desc = "HTTP/2 protocol error from the server (" + rpc::H2ErrorName(code) + ")";
  if (!h2Error_.empty()) desc += ": " + h2Error_;
  if (!endRunDone_) finishEndRun(sys::Error::Status(rpc::kInternal, desc), false);
  if (startRunOpen_) finishStartRun(sys::Error::Status(rpc::kInternal, desc), false);
  end(sys::Error::Status(rpc::kInternal, std::move(desc)), false);
}

void LogStream::onFrameSent(bool endStream) {
  if (!endStream) return;
  endSent_ = true;
  answerDeadline_ = Clock::now() + limits_.answerWait;
}

bool LogStream::HasRoom() const {
  if (!openError_.ok() || ended_ || phase_ == Phase::kDone) return true;
  return held() < limits_.heldBytes;
}

void LogStream::admitted() {
  noteBacklog(Clock::now());
  if (deferred_ && session_ && streamId_ > 0) {
    deferred_ = false;
    nghttp2_session_resume_data(session_, streamId_);
  }
}

bool LogStream::refuse(sys::Status* why) {
  if (!openError_.ok()) return true;
  if (!ended_) return false;
  if (reportPending_) {
    reportPending_ = false;
    *why = failure_;
  } else {
    *why = sys::Error::Eof();
  }
  return true;
}

sys::Status LogStream::SendEcho(uint64_t timestamp, std::string_view text, std::string_view pipe, uint64_t seq) {
  // One result object all the way, built in place in the caller's: this
  // runs once for every line.
  sys::Status result;
  if (refuse(&result)) return result;
  result = rpc::AppendEchoLogLineFrame(&out_, timestamp, text, pipe, seq);
  if (result.ok()) admitted();
  return result;
}

sys::Status LogStream::Send(const rpc::LogLine& line) {
  if (sys::Status why; refuse(&why)) return why;
  std::string body;
  if (sys::Status err = rpc::EncodeLogLine(line, &body); !err.ok()) return err;
  rpc::AppendFrame(&out_, body);
  admitted();
  return {};
}

void LogStream::CloseSend() {
  if (closeWanted_) return;
  closeWanted_ = true;
  noteBacklog(Clock::now());
  if (deferred_ && session_ && streamId_ > 0) {
    deferred_ = false;
    nghttp2_session_resume_data(session_, streamId_);
  }
  // The end of the stream goes out now, not at the next event.
  if (link_) writeLink(Clock::now());
}

void LogStream::GiveUp(std::string desc) {
  if (!openError_.ok() || phase_ == Phase::kDone) return;
  end(sys::Error::Status(rpc::kCanceled, std::move(desc)), true);
}

bool LogStream::WentAway() const {
  if (!ended_) return false;
  if (broken_) return true;
  return !failure_.ok() && failure_.error().status() == rpc::kUnavailable &&
         failure_.error().message() == rpc::kGoElsewhere && (trailerRun_ || runId_);
}

bool LogStream::Finished() const { return !openError_.ok() || ended_; }

sys::Status LogStream::Result(rpc::ReceiveResponse* response) {
  if (!openError_.ok()) return openError_;
  if (!failure_.ok()) return failure_;
  if (!response_) return sys::Error::Eof();
  *response = std::move(*response_);
  response_.reset();
  return {};
}

bool LogStream::StartEndRun(std::string body, std::chrono::milliseconds limit) {
  if (endRunId_ > 0) return false;
  // The collector that named the run answered it and asked for its
  // outcome: a connection gone or going before it could be told is a
  // failure to tell it, not a silence. (A call that failed has said so.)
  const bool answered = ended_ && failure_.ok() && openError_.ok();
  if (runId_ && answered && (!session_ || !link_ || !goaway_.empty())) {
    endRunError_ = sys::Error::Status(
        rpc::kUnavailable, goaway_.empty()
                               ? "the connection was lost before the outcome could be told"
                               : "the collector went away (" + goaway_ + ") before the outcome could be told");
    return false;
  }
  if (!session_ || !link_ || phase_ != Phase::kOpen || !goaway_.empty()) return false;
  endRunOut_.clear();
  rpc::AppendFrame(&endRunOut_, body);
  endRunSent_ = 0;
  const int32_t id = submitCall(rpc::kEndRunPath);
  if (id < 0) return false;
  endRunId_ = id;
  endRunDone_ = false;
  endRunStarted_ = Clock::now();
  endRunDeadline_ = endRunStarted_ + limit;
  writeLink(endRunStarted_);
  return true;
}

long LogStream::readEndRun(uint8_t* buf, size_t length, uint32_t* flags) {
  const size_t n = std::min(length, endRunOut_.size() - endRunSent_);
  std::memcpy(buf, endRunOut_.data() + endRunSent_, n);
  endRunSent_ += n;
  if (endRunSent_ == endRunOut_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<long>(n);
}

void LogStream::endRunEnded() {
  rpc::ReceiveResponse ignored;  // the answer is empty; only its status counts
  finishEndRun(endRunAnswer_.End(&ignored), false);
}

void LogStream::finishEndRun(sys::Status why, bool cancel) {
  if (endRunDone_) return;
  endRunDone_ = true;
  endRunError_ = std::move(why);
  if (cancel && session_ && link_) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, endRunId_, NGHTTP2_CANCEL);
    writeLink(Clock::now());
  }
}

void LogStream::WantStartRun(rpc::RunStart start) {
  if (startWanted_) return;
  startWanted_ = std::move(start);
  if (!headersArrived_ || !runId_ || ended_) return;
  openStartRun();
  // Out now: nothing else may wake the caller's loop soon. (Opened from the
  // headers' callback instead, it goes with the write that follows the read.)
  if (startRunOpen_ && link_) writeLink(Clock::now());
}

void LogStream::openStartRun() {
  if (startRunId_ > 0 || !startWanted_ || !session_ || !link_ || phase_ != Phase::kOpen || !goaway_.empty()) return;
  startWanted_->run = *runId_;
  startRunOut_.clear();
  rpc::AppendFrame(&startRunOut_, rpc::EncodeRunStart(*startWanted_));
  startRunSent_ = 0;
  const int32_t id = submitCall(rpc::kStartRunPath);
  if (id < 0) return;
  startRunId_ = id;
  startRunOpen_ = true;
}

long LogStream::readStartRun(uint8_t* buf, size_t length, uint32_t* flags) {
  const size_t n = std::min(length, startRunOut_.size() - startRunSent_);
  std::memcpy(buf, startRunOut_.data() + startRunSent_, n);
  startRunSent_ += n;
  if (startRunSent_ == startRunOut_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<long>(n);
}

void LogStream::startRunEnded() {
  rpc::ReceiveResponse ignored;  // the answer is empty; only its status counts
  finishStartRun(startRunAnswer_.End(&ignored), true);
}

void LogStream::finishStartRun(sys::Status why, bool answered) {
  if (!startRunOpen_) return;
  startRunOpen_ = false;
  startRunAnswered_ = answered;
  startRunError_ = std::move(why);
}

void LogStream::GiveUpEndRun(std::string desc) {
  finishEndRun(sys::Error::Status(rpc::kCanceled, std::move(desc)), true);
}

}  // namespace transport
