#include "engine/session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <vector>

namespace engine {

namespace {

Session* self(void* p) { return static_cast<Session*>(p); }

// Streams a client may reset before its answer, whatever it completed.
constexpr uint64_t kFreeResets = 100;
// Streams a client may open before it acknowledges our SETTINGS: until then
// it may still name entries of a header table it was asked to give up, a
// few bytes of a request standing for kilobytes decoded. A real client
// acknowledges at once and has opened a stream or two by then.
constexpr uint64_t kStreamsBeforeAck = 100;

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return self(user)->onBeginHeaders(frame->hd.stream_id);
}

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
    // stream; a header is taken as sent instead, any bytes, and whoever
    // shows it quotes it.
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
    // The window goes back only for what the calls have taken.
    nghttp2_option_set_no_auto_window_update(o, 1);
    // The few response headers are not worth a dynamic table that every
    // held connection would keep.
    nghttp2_option_set_max_deflate_dynamic_table_size(o, 0);
    return o;
  }();
  return opt;
}

}  // namespace

sys::Result<std::unique_ptr<Session>> Session::New(const SessionSettings& settings, FreeQueue* dying,
                                                   std::function<void()> wantWrite) {
  std::unique_ptr<Session> s(new Session(dying, std::move(wantWrite)));
  s->maxMessage_ = settings.maxMessage;
  s->maxHeaderList_ = settings.maxHeaderList;
  s->unfinished_ = settings.unfinished;
  if (nghttp2_session_server_new2(&s->session_, Callbacks(), s.get(), Options()) != 0) {
    s->session_ = nullptr;
    return sys::Error("cannot make an HTTP/2 session");
  }
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.maxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(settings.streamWindow)},
      // No dynamic header table: saves its memory on every connection.
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.maxHeaderList},
  };
  nghttp2_submit_settings(s->session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  nghttp2_session_set_local_window_size(s->session_, NGHTTP2_FLAG_NONE, 0, settings.connectionWindow);
  return s;
}

void Session::Begin(const ConnectionInfo* info, std::unique_ptr<Router> router) {
  rule_.Check("Session::Begin");
  info_ = info;
  router_ = std::move(router);
  begun_ = true;
}

Session::~Session() {
  // Whoever asked to hear of output is going too.
  wantWrite_ = nullptr;
  // The streams go before the nghttp2 session: they give back their window
  // through it.
  streams_.clear();
  if (session_ != nullptr) nghttp2_session_del(session_);
}

sys::Status Session::Feed(std::string_view bytes) {
  rule_.Check("Session::Feed");
  inFeed_ = true;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  inFeed_ = false;
  // Each call hears once that the read is over (a stream closed meanwhile
  // heard before its close).
  for (int32_t id : fed_)
    if (Stream* s = find(id)) s->OnInputEnd();
  // Freed rather than kept: most connections are held idle between reads.
  if (fed_.capacity() != 0) std::vector<int32_t>().swap(fed_);
  if (calmed_ == "rapid_reset")
    return sys::Error("HTTP/2: too many streams reset before their answer (ENHANCE_YOUR_CALM)");
  if (!calmed_.empty())
    return sys::Error("HTTP/2: " + std::to_string(kStreamsBeforeAck) +
                      " streams opened before the acknowledgement of the server's SETTINGS (ENHANCE_YOUR_CALM)");
  if (rv >= 0) return sys::Status();
  std::string why = nghttp2_strerror(static_cast<int>(rv));
  if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) why = "not an HTTP/2 client (no connection preface)";
  return sys::Error("HTTP/2: " + why);
}

sys::Status Session::Produce(std::string* out, size_t limit) {
  rule_.Check("Session::Produce");
  while (out->size() < limit) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &p);
    if (n < 0) return sys::Error(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    out->append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  return sys::Status();
}

bool Session::Done() const { return nghttp2_session_want_read(session_) == 0 && !HasOutput(); }

bool Session::HasOutput() const { return nghttp2_session_want_write(session_) != 0; }

void Session::Ping() {
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  WantWrite();
}

void Session::Goaway() {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  WantWrite();
}

void Session::Stopping() {
  // Whatever the calls send goes out once they have all heard (as in
  // Feed): a send now could close streams under this walk.
  inFeed_ = true;
  for (auto& stream : streams_)
    if (!stream->closed() && stream->call() != nullptr) stream->call()->OnStopping();
  inFeed_ = false;
  WantWrite();
}

void Session::CancelAll() {
  inFeed_ = true;
  for (auto& stream : streams_) {
    if (stream->closed()) continue;
    if (stream->call() != nullptr && stream->call()->OnGraceOver()) continue;
    stream->OnClose(Closure::kShutdown, 0, "the collector is stopping");
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id(), NGHTTP2_CANCEL);
  }
  inFeed_ = false;
  WantWrite();
}

void Session::Lost(std::string_view why) { closeAll(Closure::kLost, why); }

void Session::Retry() {
  if (stalled_ == 0) return;
  // What the window sends waits until the walk is done (the connection
  // sends after it): sending could close streams under it.
  inFeed_ = true;
  for (auto& stream : streams_) stream->Settle();
  inFeed_ = false;
}

void Session::closeAll(Closure how, std::string_view why) {
  // Each stream hears once; they stay owned here (the session goes with
  // them, or nghttp2 closes them as its frames go out).
  for (auto& stream : streams_) stream->OnClose(how, 0, why);
}

void Session::Consume(int32_t streamId, int64_t n) {
  if (n <= 0) return;
  nghttp2_session_consume(session_, streamId, static_cast<size_t>(n));
  WantWrite();
}

void Session::WantWrite() {
  // Inside Feed the connection sends once Feed returns.
  if (!inFeed_ && wantWrite_) wantWrite_();
}

std::vector<std::unique_ptr<Stream>>::const_iterator Session::at(int32_t streamId) const {
  return std::lower_bound(streams_.begin(), streams_.end(), streamId,
                          [](const std::unique_ptr<Stream>& s, int32_t id) { return s->id() < id; });
}

Stream* Session::find(int32_t streamId) const {
  auto it = at(streamId);
  return it != streams_.end() && (*it)->id() == streamId ? it->get() : nullptr;
}

int Session::onBeginHeaders(int32_t streamId) {
  if (!settingsAcked_ && opened_ >= kStreamsBeforeAck) {
    if (calmed_.empty()) {
      calmed_ = "unacked_streams";
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  auto s = std::make_unique<Stream>(this, streamId, maxMessage_);
  auto it = streams_.begin() + (at(streamId) - streams_.cbegin());
  if (it != streams_.end() && (*it)->id() == streamId)
    *it = std::move(s);
  else
    streams_.insert(it, std::move(s));
  opened_++;
  return 0;
}

int Session::onHeader(int32_t streamId, std::string_view name, std::string_view value) {
  Stream* s = find(streamId);
  if (s == nullptr) return 0;
  // The decoded head is bounded whatever the compressed one cost: past
  // the limit the stream is reset (HPACK lets a few bytes stand for many).
  if (!s->CountHeader(name.size() + value.size() + 32, maxHeaderList_)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (name == ":path")
    s->request().path = value;
  else if (!name.empty() && name[0] != ':')
    s->request().headers.emplace_back(name, value);
  return 0;
}

int Session::onFrameRecv(const void* f) {
  const auto* frame = static_cast<const nghttp2_frame*>(f);
  const bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK)
        settingsAcked_ = true;
      else
        established_ = true;
      return 0;
    case NGHTTP2_HEADERS: {
      Stream* s = find(frame->hd.stream_id);
      if (s == nullptr) return 0;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        std::unique_ptr<Call> call = router_->Open(*s, s->request());
        s->DropRequest();
        s->SetCall(std::move(call));
      }
      // Trailers from the client end its side too.
      if (endStream) s->OnHalfClose();
      return 0;
    }
    case NGHTTP2_DATA: {
      if (!endStream) return 0;
      if (Stream* s = find(frame->hd.stream_id)) s->OnHalfClose();
      return 0;
    }
    default: return 0;
  }
}

int Session::onDataChunk(int32_t streamId, const uint8_t* data, size_t len) {
  if (Stream* s = find(streamId)) {
    const bool pending = s->inputPending();
    s->OnData(data, len);
    if (!pending && s->inputPending()) fed_.push_back(streamId);
  } else
    nghttp2_session_consume(session_, streamId, len);
  return 0;
}

int Session::onStreamClose(int32_t streamId, uint32_t code) {
  auto it = streams_.begin() + (at(streamId) - streams_.cbegin());
  if (it == streams_.end() || (*it)->id() != streamId) return 0;
  std::unique_ptr<Stream> s = std::move(*it);
  streams_.erase(it);
  const bool done = code == NGHTTP2_NO_ERROR && s->answered();
  s->OnClose(done ? Closure::kDone : Closure::kReset, code, "");
  dying_->Add(std::move(s));
  if (done) {
    answered_++;
  } else if (++resets_ > kFreeResets && resets_ > 2 * answered_ && calmed_.empty()) {
    // Rapid reset: streams opened and dropped cost the collector more than
    // the client. A real client resets few; one that resets many more
    // than it completes is sent away.
    calmed_ = "rapid_reset";
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }
  return 0;
}

int Session::onFrameSend(const void* f) {
  const auto* frame = static_cast<const nghttp2_frame*>(f);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      nghttp2_session_get_stream_remote_close(session_, frame->hd.stream_id) == 0) {
    // Answered while the client is still sending: what it sends is not wanted.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

}  // namespace engine
