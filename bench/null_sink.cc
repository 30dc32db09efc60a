// null_sink: a log server that does no work, so that benchmarks measure the
// client and not the server. It speaks just enough gRPC over HTTP/2 (libnghttp2,
// plaintext with prior knowledge, or TLS with ALPN h2) to take any number of
// SendLog streams on any number of connections, counts the messages of their
// DATA (rpc::Deframer, which copies only a message cut across frames) and
// throws them away, and answers each stream at its end with one
// ReceiveResponse ("received N lines") and grpc-status 0.
//
// One thread, one epoll loop. Flow-control windows are opened as wide as
// HTTP/2 allows, so the client never waits for a window update.
//
//   null_sink [-listen HOST:PORT] [-tls-cert FILE -tls-key FILE]
//             [-arrivals FILE] [-stats]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/flags.h"
#include "net/listener.h"
#include "net/server_tls.h"
#include "rpc/codec.h"
#include "rpc/deframer.h"
#include "rpc/protocol.h"
#include "sys/result.h"
#include "sys/syserr.h"

namespace {

// Sink owns the listeners, the signal descriptor, the totals and a map from descriptor to
// Connection, and its loop hands each readiness event to the connection concerned. A Connection
// feeds the bytes it reads to its nghttp2 session, whose callbacks run inside that call and
// create, fill, answer and drop Stream objects; what the session then wants to send is collected
// in a buffer and written out. Sink::Start must succeed before Run, and Connection::Start before
// OnEvent. Connections share the Sink's totals and arrivals file without locks, which holds while
// everything stays on one thread.
constexpr char kUsage[] =
    "Usage: null_sink [-listen HOST:PORT] [-tls-cert FILE -tls-key FILE] [-arrivals FILE] [-stats]\n"
    "\n"
    "A gRPC SendLog peer on HTTP/2 that discards every line, for benchmarks.\n"
    "\n"
    "  -listen HOST:PORT  where to listen (default 127.0.0.1:0, a free port); the\n"
    "                     address in use is printed on standard error\n"
    "  -tls-cert FILE     serve TLS (ALPN h2) with this PEM certificate chain\n"
    "  -tls-key FILE      the PEM private key for -tls-cert\n"
    "  -arrivals FILE     write one line per message: its arrival time\n"
    "                     (CLOCK_REALTIME, ns), a space and the LogLine's line\n"
    "  -stats             print the message and byte counts on exit (SIGTERM, SIGINT)\n";

constexpr size_t kReadChunk = 256 * 1024;
// With 256 KiB per read, one wakeup takes at most 4 MiB from a connection.
constexpr int kMaxReadsPerWakeup = 16;  // then let other connections have a turn

struct Options {
  std::string listen_ = "127.0.0.1:0";
  std::string tlsCert_;
  std::string tlsKey_;
  std::string arrivals_;
  bool stats_ = false;
};

// Either the options, or a usage error text (empty for a help request).
struct ParsedArgs {
  std::optional<Options> options_;
  std::string error_;
};

ParsedArgs parseArgs(int argc, char** argv) {
  ParsedArgs r;
  Options o;
  config::FlagSet fs;
  fs.Text("listen", &o.listen_, o.listen_, "");
  fs.Text("tls-cert", &o.tlsCert_, "", "");
  fs.Text("tls-key", &o.tlsKey_, "", "");
  fs.Text("arrivals", &o.arrivals_, "", "");
  fs.Switch("stats", &o.stats_, "");
  // The min skips the program name, yet still gives a valid empty range when argc is 0.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  config::FlagResult parsed = fs.Parse(args);
  switch (parsed.kind) {
    case config::FlagResult::Kind::kHelp: return r;
    case config::FlagResult::Kind::kError: r.error_ = config::OptionError(parsed); return r;
    case config::FlagResult::Kind::kParsed: break;
  }
  if (!parsed.rest.empty()) {
    r.error_ = "unexpected argument: " + parsed.rest.front();
    return r;
  }
  // Start looks at tlsCert_ alone to decide on TLS, so a key without a certificate must be refused
  // here.
  if (o.tlsCert_.empty() != o.tlsKey_.empty()) {
    r.error_ = "-tls-cert and -tls-key go together";
    return r;
  }
  r.options_ = std::move(o);
  return r;
}

// Kept for the whole process by the Sink and raised by its connections. A message with a 20-byte
// body adds 20 to messageBytes_ but 25 to dataBytes_, since a gRPC prefix is 5 bytes.
struct Totals {
  uint64_t messages_ = 0;
  uint64_t messageBytes_ = 0;  // payload bytes, prefixes not counted
  uint64_t dataBytes_ = 0;     // every DATA byte, prefixes included
  uint64_t streams_ = 0;
  uint64_t connections_ = 0;
};

int64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Reads a protobuf varint at *p; false when it runs past end.
bool readVarint(const unsigned char*& p, const unsigned char* end, uint64_t* v) {
  *v = 0;
  // Each byte carries seven bits, lowest group first, and its high bit says that more follow: 0xAC
  // 0x02 gives 44 + (2 << 7) = 300. The shift limit stops after ten bytes, so an endless varint
  // fails too. The caller's pointer has moved even on failure.
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    unsigned char b = *p++;
    *v |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The `line` field (2) of an encoded LogLine, or nullopt when the body does
// not parse as one.
std::optional<std::string_view> logLineText(std::string_view body) {
  // The result is a view into the body, valid just as long as the body is. A body without field 2,
  // even an empty one, yields an empty line and not nullopt.
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const unsigned char* end = p + body.size();
  std::string_view line;
  while (p < end) {
    uint64_t key = 0;
    uint64_t n = 0;
    if (!readVarint(p, end, &key)) return std::nullopt;
    // The low three bits are the wire type and the rest is the field number: key 0x12 is 18, so
    // type 2 (length-delimited) and field 2. Fields other than 2 are stepped over, but their
    // lengths are still checked.
    switch (key & 7) {
      case 0:
        if (!readVarint(p, end, &n)) return std::nullopt;
        break;
      case 1:
        if (end - p < 8) return std::nullopt;
        p += 8;
        break;
      case 2:
        // The length is compared with the bytes left, not added to p first, so a huge value cannot
        // carry the pointer past the end.
        if (!readVarint(p, end, &n) || n > uint64_t(end - p)) return std::nullopt;
        // When the field occurs more than once the last one wins, as protobuf prescribes for a
        // singular field.
        if ((key >> 3) == 2) line = std::string_view(reinterpret_cast<const char*>(p), n);
        p += n;
        break;
      case 5:
        if (end - p < 4) return std::nullopt;
        p += 4;
        break;
      // Group markers (3 and 4) and the undefined types 6 and 7 have no length to skip by, so the
      // body is given up.
      default: return std::nullopt;
    }
  }
  return line;
}

// The whole gRPC message (prefix and body) of ReceiveResponse
// {message: "received N lines", elapsed_time: 0}.
std::string responseMessage(uint64_t lines) {
  rpc::ReceiveResponse r;
  r.SetMessage("received " + std::to_string(lines) + " lines");
  std::string msg;
  rpc::AppendFrame(&msg, rpc::EncodeResponse(r));
  return msg;
}

// What the arrivals file gets: one line per message.
class ArrivalLog {
 public:
  ~ArrivalLog() {
    if (file_ != nullptr) fclose(file_);
  }
  sys::Status Open(const std::string& path) {
    file_ = fopen(path.c_str(), "w");
    if (file_ == nullptr) return sys::ErrnoError("open " + path, errno);
    // A 1 MiB buffer keeps the number of write calls low; setvbuf has to come before the first
    // output on the file.
    setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    return {};
  }
  bool enabled() const { return file_ != nullptr; }
  // Needs a successful Open, so callers ask enabled() first. A body that does not parse still gets
  // its line, which keeps one line per message.
  void Add(int64_t ns, std::string_view body) {
    std::optional<std::string_view> line = logLineText(body);
    fprintf(file_, "%" PRId64 " ", ns);
    if (line) {
      fwrite(line->data(), 1, line->size(), file_);
    } else {
      fputs("(not a LogLine)", file_);
    }
    fputc('\n', file_);
    dirty_ = true;
  }
  // Called before the loop sleeps, so that a reader of the file sees every
  // message that arrived so far without the cost of a flush per message.
  void Flush() {
    // dirty_ is set in Add alone, so without an open file this does nothing; fflush on a null
    // pointer would flush all the output streams of the process.
    if (dirty_) fflush(file_);
    dirty_ = false;
  }

 private:
  FILE* file_ = nullptr;
  bool dirty_ = false;
};

// One request stream: where its gRPC framing stands, and its answer.
struct Stream {
  // Final once the client has ended the stream; the answer's text is built from it.
  uint64_t messages_ = 0;
  // Any length a prefix can say is taken: the sink measures, it does not judge.
  rpc::Deframer deframer_{UINT32_MAX};
  // Must stay in place until it is sent: readResponse copies from it piece by piece, with
  // responseSent_ as the position.
  std::string response_;
  size_t responseSent_ = 0;
};

class Sink;

// Owns its socket and SSL object from construction on, so whoever creates one must no longer close
// them. When OnEvent returns false the owner destroys the object, which closes the connection.
class Connection {
 public:
  Connection(Sink* sink, int fd, SSL* ssl) : sink_(sink), fd_(fd), ssl_(ssl) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sys::Status Start();
  // Handles readiness; false when the connection is done with.
  bool OnEvent(uint32_t events);
  int fd() const { return fd_; }

 private:
  // nghttp2 takes plain C function pointers, so the callbacks are static and get the Connection
  // back through the user pointer that Start registers.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session* session, uint8_t flags, int32_t id, const uint8_t* data, size_t len,
                         void* user);
  static int onStreamClose(nghttp2_session* session, int32_t id, uint32_t code, void* user);
  static ssize_t readResponse(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void* user);

  void takeData(Stream* s, const uint8_t* data, size_t len);
  bool readInput();
  bool flushOutput();
  bool handshake();
  void watch(bool wantOut);

  Sink* sink_;
  int fd_;
  SSL* ssl_;
  // Start sets this at once for plaintext; with TLS no HTTP/2 byte is read or written before it is
  // true.
  bool handshakeDone_ = false;
  // Mirrors what epoll has been told about EPOLLOUT. It starts false because the Sink registers a
  // new socket for EPOLLIN alone.
  bool watchingOut_ = false;
  nghttp2_session* session_ = nullptr;
  // Owns the streams; the session holds raw pointers to them, which stay good when the map
  // rehashes because each Stream has its own allocation.
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  // Bytes taken from the session, of which the first outSent_ are already written. nghttp2 counts
  // them as sent, so they must not be dropped while the connection lives.
  std::string out_;
  size_t outSent_ = 0;
  // Taken once per read, so messages completed by the same read share one arrival time; 0 when no
  // arrivals file is kept.
  int64_t readAt_ = 0;
  // Makes the object larger than 256 KiB, so it belongs on the heap, as accept has it.
  unsigned char buf_[kReadChunk];
};

// Ties the process together: descriptors of all kinds sit in one epoll set and Run tells them
// apart by number. Connections point back to it, so it must not move or go away before them.
class Sink {
 public:
  ~Sink();
  sys::Status Start(const Options& o);
  // Runs until SIGTERM or SIGINT.
  sys::Status Run();
  void PrintStats() const;
  void FlushArrivals() { arrivals_.Flush(); }

 private:
  friend class Connection;

  sys::Status listen(const std::string& address);
  sys::Status makeTls(const Options& o);
  void accept(int listener);

  Totals totals_;
  ArrivalLog arrivals_;
  int epoll_ = -1;
  std::vector<int> listeners_;
  int signals_ = -1;
  std::shared_ptr<net::TlsContext> tls_;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
};

Connection::~Connection() {
  // The session goes while streams_ still exists, since members are destroyed after this body. The
  // SSL object does not own the descriptor set with SSL_set_fd, so the socket is closed
  // separately.
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (ssl_ != nullptr) SSL_free(ssl_);
  close(fd_);
}

sys::Status Connection::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return sys::Error("nghttp2_session_callbacks_new failed");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  int rv = nghttp2_session_server_new(&session_, cbs, this);
  // The session has made its own copy of the callbacks, so the table is released on success and
  // failure alike.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return sys::Error(std::string("nghttp2_session_server_new: ") + nghttp2_strerror(rv));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_MAX_WINDOW_SIZE},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The SETTINGS value governs the windows of streams only. The connection's window, stream 0, has
  // to be raised on its own, or it would stay at 65535 bytes and throttle all the streams
  // together.
  if (rv == 0) rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_MAX_WINDOW_SIZE);
  if (rv != 0) return sys::Error(std::string("nghttp2 settings: ") + nghttp2_strerror(rv));
  handshakeDone_ = ssl_ == nullptr;
  return {};
}

int Connection::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  // Trailers arrive as HEADERS as well, but in another category; they must not replace the Stream
  // whose messages are being counted.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* c = static_cast<Connection*>(user);
  auto s = std::make_unique<Stream>();
  // The session keeps the bare pointer and the map takes ownership next; moving the unique_ptr
  // leaves the object's address unchanged.
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
  c->streams_[frame->hd.stream_id] = std::move(s);
  c->sink_->totals_.streams_++;
  return 0;
}

int Connection::onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  // END_STREAM may sit on the last DATA frame or on a HEADERS frame, such as trailers. nghttp2
  // calls this after the frame's data chunks were delivered, so the message count is complete.
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
    return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (s == nullptr) return 0;
  // The client has half-closed: answer with headers, one message, trailers.
  s->response_ = responseMessage(s->messages_);
  // nghttp2's struct wants non-const pointers, hence the casts. Without the NO_COPY flags the
  // library copies names and values on submit, so these views need not outlive the call.
  const auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {nv(":status", "200"), nv("content-type", rpc::kGrpcContentType)};
  nghttp2_data_provider body{};
  // readResponse gets this pointer back later, when the session produces output, not during the
  // submit.
  body.source.ptr = s;
  body.read_callback = readResponse;
  // A callback failure is fatal to the session: the receive call returns a negative value,
  // readInput returns false and the connection is dropped.
  if (nghttp2_submit_response(session, frame->hd.stream_id, headers, std::size(headers), &body) != 0)
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  return 0;
}

ssize_t Connection::readResponse(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                                 nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  // The session says how much fits; a longer answer is continued on the next call from
  // responseSent_.
  size_t n = std::min(length, s->response_.size() - s->responseSent_);
  memcpy(buf, s->response_.data() + s->responseSent_, n);
  s->responseSent_ += n;
  // EOF ends the body, while NO_END_STREAM keeps the last DATA frame from closing the stream. gRPC
  // carries its status in the trailers, which then end the stream themselves.
  if (s->responseSent_ == s->response_.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    static const char kName[] = "grpc-status";
    static const char kValue[] = "0";
    // The sizes leave out the terminating NUL, which is no part of a header: "grpc-status" counts
    // 11.
    nghttp2_nv trailer{reinterpret_cast<uint8_t*>(const_cast<char*>(kName)),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(kValue)), sizeof kName - 1, sizeof kValue - 1,
                       NGHTTP2_NV_FLAG_NONE};
    if (nghttp2_submit_trailer(session, id, &trailer, 1) != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return static_cast<ssize_t>(n);
}

int Connection::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                            void* user) {
  auto* c = static_cast<Connection*>(user);
  // Counted before the stream lookup, so bytes without a Stream are included.
  c->sink_->totals_.dataBytes_ += len;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (s != nullptr) c->takeData(s, data, len);
  return 0;
}

// Counts the messages of a stream's DATA, however the bytes were cut. A
// flagged (compressed) message, which the client never sends, ends the
// counting of its stream.
void Connection::takeData(Stream* s, const uint8_t* data, size_t len) {
  std::string_view in(reinterpret_cast<const char*>(data), len);
  rpc::Deframer::Message m;
  // One chunk can finish several messages or none. The deframer belongs to the stream, so a
  // message cut here goes on with the next chunk, and the body has to be used before the following
  // step.
  while (s->deframer_.Next(&in, &m) == rpc::Deframer::Step::kMessage) {
    s->messages_++;
    sink_->totals_.messages_++;
    sink_->totals_.messageBytes_ += m.body.size();
    if (sink_->arrivals_.enabled()) sink_->arrivals_.Add(readAt_, m.body);
  }
}

int Connection::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  // Frees the Stream, so nothing may use the session's pointer to it after this callback.
  static_cast<Connection*>(user)->streams_.erase(id);
  return 0;
}

void Connection::watch(bool wantOut) {
  // Saves a system call when nothing changes. EPOLLOUT must be off while there is nothing to
  // write, because epoll is level-triggered here and a writable socket would wake the loop without
  // pause.
  if (wantOut == watchingOut_) return;
  watchingOut_ = wantOut;
  epoll_event ev{};
  ev.events = EPOLLIN | (wantOut ? EPOLLOUT : 0u);
  ev.data.fd = fd_;
  epoll_ctl(sink_->epoll_, EPOLL_CTL_MOD, fd_, &ev);
}

bool Connection::handshake() {
  // True means "still alive", not "finished": OnEvent looks at handshakeDone_ to tell a completed
  // handshake from one waiting for the socket.
  int rv = SSL_do_handshake(ssl_);
  if (rv == 1) {
    handshakeDone_ = true;
    return true;
  }
  int err = SSL_get_error(ssl_, rv);
  // OpenSSL's error queue belongs to the thread, so all connections share it. An entry left behind
  // could make SSL_get_error misjudge a later call, yet it must be read before it is cleared.
  ERR_clear_error();
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    watch(err == SSL_ERROR_WANT_WRITE);
    return true;
  }
  return false;
}

// Reads what the socket has (a bounded number of times) and feeds it to the
// session; false at end of input or on an error.
bool Connection::readInput() {
  for (int i = 0; i < kMaxReadsPerWakeup; i++) {
    ssize_t n;
    if (ssl_ != nullptr) {
      int rv = SSL_read(ssl_, buf_, sizeof buf_);
      if (rv <= 0) {
        int err = SSL_get_error(ssl_, rv);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ) return true;
        if (err == SSL_ERROR_WANT_WRITE) {
          watch(true);
          return true;
        }
        return false;
      }
      n = rv;
    } else {
      n = sys::RetryEintr([&] { return read(fd_, buf_, sizeof buf_); });
      // An empty non-blocking socket is the normal end of reading, not an error.
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (n == 0) return false;
    }
    // Set before the bytes are fed in, because the callbacks run inside nghttp2_session_mem_recv
    // and log with this time.
    readAt_ = sink_->arrivals_.enabled() ? realtimeNs() : 0;
    ssize_t used = nghttp2_session_mem_recv(session_, buf_, static_cast<size_t>(n));
    if (used < 0) return false;
    // A short read from a plain socket means it was drained, which saves a read that would end in
    // EAGAIN. With TLS it proves nothing, as SSL_read returns at most one record (16 KiB) at a
    // time.
    if (static_cast<size_t>(n) < sizeof buf_ && ssl_ == nullptr) return true;
  }
  return true;
}

// Writes what the session has to say; false on a write error.
bool Connection::flushOutput() {
  for (;;) {
    // Refilled only after everything in it was written, so a half-sent buffer keeps its bytes and
    // order across wakeups.
    if (outSent_ == out_.size()) {
      out_.clear();
      outSent_ = 0;
      const uint8_t* data = nullptr;
      // The pointer nghttp2 hands out is valid until the next call, so the pieces are copied
      // together; this also lets many small frames leave in one write.
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) out_.append(reinterpret_cast<const char*>(data), n);
      if (n < 0) return false;
      if (out_.empty()) {
        watch(false);
        return true;
      }
    }
    const char* p = out_.data() + outSent_;
    const size_t left = out_.size() - outSent_;
    ssize_t n;
    if (ssl_ != nullptr) {
      // SSL_write takes an int, so the length is capped at 1 GiB; the loop sends the rest.
      int rv = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(left, 1 << 30)));
      if (rv <= 0) {
        int err = SSL_get_error(ssl_, rv);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
          // TLS may need to read before it can write; then EPOLLIN, which is always watched,
          // brings the next attempt.
          watch(err == SSL_ERROR_WANT_WRITE);
          return true;
        }
        return false;
      }
      n = rv;
    } else {
      n = sys::RetryEintr([&] { return write(fd_, p, left); });
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        watch(true);
        return true;
      }
    }
    // A partial write just moves the position on, and the loop tries again until the socket is
    // full or the session has nothing more.
    outSent_ += static_cast<size_t>(n);
  }
}

bool Connection::OnEvent(uint32_t events) {
  if (!handshakeDone_) {
    if (!handshake()) return false;
    // Once the handshake is done, control falls through in the same call, so the pending SETTINGS
    // go out without waiting for another event.
    if (!handshakeDone_) return true;
  }
  // Hang-up and error also lead to a read, which takes any data still queued and then reports the
  // end. Events of 0, as accept passes, skip reading.
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !readInput()) return false;
  if (!flushOutput()) return false;
  // The connection is finished when the session wants neither direction and its last bytes, such
  // as a GOAWAY, have been written.
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0 ||
         outSent_ < out_.size();
}

Sink::~Sink() {
  connections_.clear();
  for (int fd : listeners_) close(fd);
  // Start can fail halfway, so descriptors still at -1 are skipped.
  if (signals_ >= 0) close(signals_);
  if (epoll_ >= 0) close(epoll_);
}

sys::Status Sink::makeTls(const Options& o) {
  auto loaded = net::LoadServerTls({.certFile = o.tlsCert_, .keyFile = o.tlsKey_});
  if (!loaded.ok()) return loaded.error();
  // SSL objects inherit their modes from the context when they are created, so the mode is set
  // here, before the first accept.
  tls_ = std::move(*loaded);
  // Writes here go straight from the session's buffer, which moves.
  SSL_CTX_set_mode(tls_->get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return {};
}

sys::Status Sink::listen(const std::string& address) {
  auto l = net::Listen(address);
  if (!l.ok()) return l.error();
  listeners_ = std::move(l->fds);
  // Printed after the sockets are open, so that a port chosen by the system (port 0) shows its
  // real number. With several sockets it names the first.
  fprintf(stderr, "null_sink: listening on %s\n", net::LocalAddress(listeners_.front()).c_str());
  return {};
}

sys::Status Sink::Start(const Options& o) {
  // The files come before the listening socket, so a bad path or key fails before an address is
  // announced.
  if (!o.arrivals_.empty()) {
    if (auto r = arrivals_.Open(o.arrivals_); !r.ok()) return r.error();
  }
  if (!o.tlsCert_.empty()) {
    if (auto r = makeTls(o); !r.ok()) return r.error();
  }
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return sys::ErrnoError("epoll_create1", errno);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  // Both signals must be blocked, or their default action would end the process before the
  // signalfd could report them. Doing it before listen means a signal sent once the address
  // appears is caught.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signals_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals_ < 0) return sys::ErrnoError("signalfd", errno);
  if (auto r = listen(o.listen_); !r.ok()) return r.error();
  std::vector<int> watched = listeners_;
  watched.push_back(signals_);
  for (int fd : watched) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return sys::ErrnoError("epoll_ctl", errno);
  }
  return {};
}

void Sink::accept(int listener) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a failure that the next wakeup retries
    int one = 1;
    // Turns off Nagle's algorithm, so small writes such as an answer are not held back for an
    // acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_->get());
      // No Connection owns the two yet, so this path releases them by hand.
      if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        if (ssl != nullptr) SSL_free(ssl);
        close(fd);
        continue;
      }
      SSL_set_accept_state(ssl);
    }
    auto c = std::make_unique<Connection>(this, fd, ssl);
    // From here on, each continue destroys the Connection, which closes the socket and thereby
    // takes it out of the epoll set.
    if (!c->Start().ok()) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    // Registered before the first OnEvent, because watch() modifies an existing entry and cannot
    // add one.
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) continue;
    totals_.connections_++;
    // The server speaks first: its SETTINGS go out before the client's preface arrives.
    if (!c->OnEvent(0)) continue;
    connections_[fd] = std::move(c);
  }
}

sys::Status Sink::Run() {
  epoll_event events[64];
  for (;;) {
    arrivals_.Flush();
    int n = epoll_wait(epoll_, events, std::size(events), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError("epoll_wait", errno);
    }
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      // Ends the loop at once; events after this one in the batch are left unhandled. The signal
      // itself need not be read, as the process is about to exit.
      if (fd == signals_) return {};
      if (std::find(listeners_.begin(), listeners_.end(), fd) != listeners_.end()) {
        accept(fd);
        continue;
      }
      auto it = connections_.find(fd);
      // Erasing destroys the Connection and closes its descriptor; accept may then get the same
      // number for a new client.
      if (it != connections_.end() && !it->second->OnEvent(events[i].events)) connections_.erase(it);
    }
  }
}

void Sink::PrintStats() const {
  fprintf(stderr,
          "null_sink: %" PRIu64 " messages, %" PRIu64 " bytes (%" PRIu64 " DATA bytes) on %" PRIu64 " streams, %" PRIu64
          " connections\n",
          totals_.messages_, totals_.messageBytes_, totals_.dataBytes_, totals_.streams_, totals_.connections_);
}

}  // namespace

int main(int argc, char** argv) {
  ParsedArgs args = parseArgs(argc, argv);
  if (!args.options_) {
    if (args.error_.empty()) {
      fputs(kUsage, stdout);
      return 0;
    }
    fprintf(stderr, "null_sink: %s\n%s", args.error_.c_str(), kUsage);
    return 2;
  }
  // Writing to a connection the client has closed would otherwise kill the process; now the write
  // fails with EPIPE and just that connection is dropped.
  signal(SIGPIPE, SIG_IGN);
  Sink sink;
  sys::Status r = sink.Start(*args.options_);
  if (r.ok()) r = sink.Run();
  if (!r.ok()) {
    fprintf(stderr, "null_sink: %s\n", r.error().message().c_str());
    return 1;
  }
  // Run may return in the middle of a batch, after messages were logged but before its next flush.
  sink.FlushArrivals();
  if (args.options_->stats_) sink.PrintStats();
  return 0;
}
