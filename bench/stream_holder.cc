// stream_holder: opens many SendLog streams on a collector and holds them, so
// that a benchmark can see what held clients cost it. Each connection
// (plaintext HTTP/2 with prior knowledge, or TLS with ALPN h2) carries one
// stream that sends one LogLine and stays open. Once every stream's line has
// been sent and a PING sent after it has come back (so the collector has read
// the line), it prints "held N failed F" and waits for a line (or end of
// file) on standard input; then it ends every stream (END_STREAM) and reads
// the answers: "answered A failed F" and how long that took. Failures are
// counted by reason ("reset 7", "status 8", "closed", "connect: ...").
//
// With -probe K it instead makes K round trips one after another, each on a
// new connection (connect, handshake, one line, END_STREAM, the answer), and
// prints each one's time: what a new client sees. Held streams' certnames
// are holderN, probes' probeN.
//
// Connections are spread over source addresses (-source 127.0.0.1, then the
// next address every -per-source connections), so that a limit per source
// address is respected; at most -parallel of them are being set up at once.
// One thread, one epoll loop; the open-file limit is raised to its hard limit.
//
//   stream_holder -target HOST:PORT [-tls] [-connections N] [-per-source N]
//                 [-source A.B.C.D] [-parallel N] [-probe K] [-timeout S]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/flags.h"
#include "rpc/codec.h"
#include "rpc/protocol.h"
#include "sys/result.h"

namespace {

constexpr char kUsage[] =
    "Usage: stream_holder -target HOST:PORT [-tls] [-connections N] [-per-source N]\n"
    "                     [-source A.B.C.D] [-parallel N] [-probe K] [-timeout SECONDS]\n";

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  bool tls = false;
  int connections = 100;
  int perSource = 500;
  uint32_t source = 0x7f000001;  // 127.0.0.1, host order
  int parallel = 200;
  int probe = 0;
  double timeout = 600;
};

double nowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One LogLine {timestamp, line: "echo 'held N'", pipe: "stdout"} with its
// 5-byte gRPC prefix, as the client frames it.
std::string framedLine(int n) {
  std::string framed;
  rpc::AppendEchoLogLineFrame(&framed, static_cast<uint64_t>(time(nullptr)), "held " + std::to_string(n), "stdout");
  return framed;
}

enum class State { kConnecting, kHandshake, kOpen, kDone };

struct Conn {
  int index = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  State state = State::kConnecting;
  int32_t stream = -1;
  std::string line;  // the framed message still to hand to nghttp2
  bool lineSent = false;
  bool endNow = false;  // END_STREAM with the line (probes)
  bool released = false;
  bool held = false;    // the PING after the line came back
  bool closed = false;  // the stream is over, `result` says how
  std::string grpcStatus, grpcMessage;
  std::string result;
  std::string out;  // bytes nghttp2 gave that the socket has not taken
  uint32_t events = 0;
  double started = 0;
};

struct Loop {
  Options opt;
  int ep = -1;
  SSL_CTX* ctx = nullptr;
  std::vector<std::unique_ptr<Conn>> conns;
  nghttp2_session_callbacks* callbacks = nullptr;
  int settingUp = 0;  // connections not yet held or over
  std::map<std::string, int> failures;
};

Loop* g = nullptr;

void finish(Conn* c, std::string result) {
  if (c->closed) return;
  c->closed = true;
  c->result = std::move(result);
  if (!c->held) g->settingUp--;
}

void shut(Conn* c, const std::string& why) {
  if (c->state == State::kDone) return;
  finish(c, why);
  c->state = State::kDone;
  if (c->session) nghttp2_session_del(c->session);
  c->session = nullptr;
  if (c->ssl) SSL_free(c->ssl);
  c->ssl = nullptr;
  ::close(c->fd);  // also leaves the epoll set
  c->fd = -1;
}

void watch(Conn* c, uint32_t events) {
  if (c->fd < 0 || events == c->events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = c;
  epoll_ctl(g->ep, EPOLL_CTL_MOD, c->fd, &ev);
  c->events = events;
}

// >0 bytes, 0 would block, <0 the connection is gone.
ssize_t rawWrite(Conn* c, const char* p, size_t n) {
  if (c->ssl) {
    ERR_clear_error();
    int r = SSL_write(c->ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
    if (r > 0) return r;
    int e = SSL_get_error(c->ssl, r);
    return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? 0 : -1;
  }
  ssize_t r = ::send(c->fd, p, n, MSG_NOSIGNAL);
  if (r >= 0) return r;
  return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

ssize_t rawRead(Conn* c, char* p, size_t n) {
  if (c->ssl) {
    ERR_clear_error();
    int r = SSL_read(c->ssl, p, static_cast<int>(n));
    if (r > 0) return r;
    int e = SSL_get_error(c->ssl, r);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  ssize_t r = ::recv(c->fd, p, n, 0);
  if (r > 0) return r;
  if (r == 0) return -1;
  return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

void flush(Conn* c) {
  for (;;) {
    if (c->out.empty()) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(c->session, &data);
      if (n < 0) return shut(c, "nghttp2 send");
      if (n == 0) break;
      c->out.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    ssize_t w = rawWrite(c, c->out.data(), c->out.size());
    if (w < 0) return shut(c, "closed");
    if (w == 0) break;
    c->out.erase(0, static_cast<size_t>(w));
  }
  if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session) && c->out.empty())
    return shut(c, c->result.empty() ? "session over" : c->result);
  watch(c, EPOLLIN | (c->out.empty() ? 0u : uint32_t{EPOLLOUT}));
}

ssize_t readLine(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* src,
                 void*) {
  Conn* c = static_cast<Conn*>(src->ptr);
  if (!c->line.empty()) {
    size_t n = std::min(length, c->line.size());
    std::memcpy(buf, c->line.data(), n);
    c->line.erase(0, n);
    if (c->line.empty() && c->endNow) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (c->released || c->endNow) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

int onFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* user) {
  Conn* c = static_cast<Conn*>(user);
  if (f->hd.type == NGHTTP2_DATA && f->hd.stream_id == c->stream && c->line.empty() && !c->lineSent) {
    c->lineSent = true;
    // Frames are read in order: the PING's answer means the line was read.
    if (!c->endNow) nghttp2_submit_ping(s, NGHTTP2_FLAG_NONE, nullptr);
  }
  return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
  Conn* c = static_cast<Conn*>(user);
  if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK) && c->lineSent && !c->held && !c->closed) {
    c->held = true;
    g->settingUp--;
  }
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  Conn* c = static_cast<Conn*>(user);
  if (f->hd.stream_id != c->stream) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == "grpc-status") c->grpcStatus = v;
  if (n == "grpc-message") c->grpcMessage = v;
  return 0;
}

int onStreamClose(nghttp2_session* s, int32_t stream, uint32_t code, void* user) {
  Conn* c = static_cast<Conn*>(user);
  if (stream != c->stream) return 0;
  if (code != NGHTTP2_NO_ERROR)
    finish(c, "reset " + std::to_string(code));
  else if (c->grpcStatus == "0")
    finish(c, "answered");
  else
    finish(c, c->grpcStatus.empty() ? "no status" : "status " + c->grpcStatus);
  nghttp2_session_terminate_session(s, NGHTTP2_NO_ERROR);
  return 0;
}

void startSession(Conn* c) {
  c->state = State::kOpen;
  nghttp2_session_client_new(&c->session, g->callbacks, c);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, 1);
  std::string authority = g->opt.host + ":" + std::to_string(g->opt.port);
  std::string cert = (c->endNow ? "probe" : "holder") + std::to_string(c->index);
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nghttp2_nv hdrs[] = {
      nv(":method", "POST"),       nv(":scheme", g->opt.tls ? "https" : "http"), nv(":path", rpc::kSendLogPath),
      nv(":authority", authority), nv("content-type", rpc::kGrpcContentType),    nv("te", "trailers"),
      nv(rpc::kCertKey, cert)};
  nghttp2_data_provider data{};
  data.source.ptr = c;
  data.read_callback = readLine;
  c->line = framedLine(c->index);
  c->stream = nghttp2_submit_request(c->session, nullptr, hdrs, std::size(hdrs), &data, c);
  if (c->stream < 0) return shut(c, "submit");
  flush(c);
}

void handshake(Conn* c) {
  ERR_clear_error();
  int r = SSL_connect(c->ssl);
  if (r == 1) return startSession(c);
  int e = SSL_get_error(c->ssl, r);
  if (e == SSL_ERROR_WANT_READ) return watch(c, EPOLLIN);
  if (e == SSL_ERROR_WANT_WRITE) return watch(c, EPOLLOUT);
  shut(c, "tls handshake");
}

void open(Conn* c) {
  c->started = nowSeconds();
  g->settingUp++;
  c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) {
    c->state = State::kDone;
    return finish(c, std::string("socket: ") + strerror(errno));
  }
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(g->opt.source + static_cast<uint32_t>(c->index / g->opt.perSource));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(g->opt.port));
  inet_pton(AF_INET, g->opt.host.c_str(), &dst.sin_addr);
  if (::bind(c->fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (::connect(c->fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
    std::string why = std::string("connect: ") + strerror(errno);
    ::close(c->fd);
    c->fd = -1;
    c->state = State::kDone;
    return finish(c, why);
  }
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.ptr = c;
  epoll_ctl(g->ep, EPOLL_CTL_ADD, c->fd, &ev);
  c->events = EPOLLOUT;
}

void onEvent(Conn* c, uint32_t events) {
  if (c->state == State::kConnecting) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return shut(c, std::string("connect: ") + strerror(err));
    if (!g->ctx) return startSession(c);
    c->state = State::kHandshake;
    c->ssl = SSL_new(g->ctx);
    SSL_set_fd(c->ssl, c->fd);
    SSL_set_tlsext_host_name(c->ssl, "localhost");
    return handshake(c);
  }
  if (c->state == State::kHandshake) return handshake(c);
  if (c->state != State::kOpen) return;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    char buf[16384];
    for (;;) {
      ssize_t n = rawRead(c, buf, sizeof buf);
      if (n < 0) return shut(c, "closed");
      if (n == 0) break;
      if (nghttp2_session_mem_recv(c->session, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0)
        return shut(c, "protocol error");
      if (c->state == State::kDone) return;
    }
  }
  flush(c);
}

// Runs the loop until done() or the deadline; false on the deadline.
template <typename F>
bool run(double deadline, F done, int stdinFd = -1, bool* stdinReady = nullptr) {
  epoll_event evs[256];
  while (!done()) {
    double left = deadline - nowSeconds();
    if (left <= 0) return false;
    int n = epoll_wait(g->ep, evs, 256, static_cast<int>(std::min(left, 1.0) * 1000) + 1);
    for (int i = 0; i < n; i++) {
      if (evs[i].data.ptr == nullptr) {
        if (stdinReady == nullptr) continue;
        char b[256];
        ssize_t got = ::read(stdinFd, b, sizeof b);
        if (got <= 0 || std::memchr(b, '\n', static_cast<size_t>(got))) *stdinReady = true;
        continue;
      }
      onEvent(static_cast<Conn*>(evs[i].data.ptr), evs[i].events);
    }
  }
  return true;
}

void report(const char* what, int ok) {
  std::map<std::string, int> failed;
  int nfailed = 0;
  for (const auto& c : g->conns)
    if (c->closed && c->result != "answered") {
      failed[c->result]++;
      nfailed++;
    }
  std::printf("%s %d failed %d\n", what, ok, nfailed);
  for (const auto& [why, n] : failed) std::printf("  %s %d\n", why.c_str(), n);
  std::fflush(stdout);
}

// True to go on, false for a help request, an error when the command line is
// wrong.
sys::Result<bool> parse(int argc, char** argv, Options* o) {
  std::string target, source, timeout;
  config::FlagSet fs;
  fs.Text("target", &target, "", "");
  fs.Switch("tls", &o->tls, "");
  fs.Int("connections", &o->connections, o->connections, 0, "");
  fs.Int("per-source", &o->perSource, o->perSource, 1, "");
  fs.Text("source", &source, "", "");
  fs.Int("parallel", &o->parallel, o->parallel, 1, "");
  fs.Int("probe", &o->probe, o->probe, 0, "");
  fs.Text("timeout", &timeout, "", "");
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  config::FlagResult r = fs.Parse(args);
  if (r.kind == config::FlagResult::Kind::kHelp) return false;
  if (r.kind == config::FlagResult::Kind::kError) return sys::Error(config::OptionError(r));
  if (!r.rest.empty()) return sys::Error("unexpected argument: " + r.rest.front());
  // HOST:PORT, the port after the last colon.
  size_t colon = target.rfind(':');
  std::string_view port = colon == std::string::npos ? "" : std::string_view(target).substr(colon + 1);
  auto [last, ec] = std::from_chars(port.data(), port.data() + port.size(), o->port);
  if (ec != std::errc() || last != port.data() + port.size() || o->port < 1 || o->port > 65535)
    return sys::Error(target.empty() ? "-target HOST:PORT is needed"
                                     : "bad value for -target (HOST:PORT expected): " + target);
  o->host = target.substr(0, colon);
  if (!source.empty()) {
    in_addr in{};
    if (inet_pton(AF_INET, source.c_str(), &in) != 1)
      return sys::Error("bad value for -source (an IPv4 address expected): " + source);
    o->source = ntohl(in.s_addr);
  }
  if (!timeout.empty()) {
    const char* end = timeout.c_str() + timeout.size();
    auto [stop, bad] = std::from_chars(timeout.c_str(), end, o->timeout);
    if (bad != std::errc() || stop != end || !(o->timeout > 0))
      return sys::Error("bad value for -timeout (seconds expected): " + timeout);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Loop loop;
  g = &loop;
  auto go = parse(argc, argv, &loop.opt);
  if (!go.ok()) {
    std::fprintf(stderr, "stream_holder: %s\n%s", go.error().message().c_str(), kUsage);
    return 2;
  }
  if (!*go) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  if (loop.opt.tls) {
    loop.ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(loop.ctx, SSL_VERIFY_NONE, nullptr);  // a benchmark's own throw-away certificate
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(loop.ctx, kAlpn, sizeof kAlpn);
    SSL_CTX_set_mode(loop.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  nghttp2_session_callbacks_new(&loop.callbacks);
  // Sessions copy the callbacks when they are made; this and the TLS context
  // go when main returns, whichever way it does.
  struct Cleanup {
    Loop& loop;
    ~Cleanup() {
      nghttp2_session_callbacks_del(loop.callbacks);
      if (loop.ctx != nullptr) SSL_CTX_free(loop.ctx);
    }
  } cleanup{loop};
  nghttp2_session_callbacks_set_on_frame_send_callback(loop.callbacks, onFrameSend);
  nghttp2_session_callbacks_set_on_frame_recv_callback(loop.callbacks, onFrameRecv);
  nghttp2_session_callbacks_set_on_header_callback(loop.callbacks, onHeader);
  nghttp2_session_callbacks_set_on_stream_close_callback(loop.callbacks, onStreamClose);
  loop.ep = epoll_create1(EPOLL_CLOEXEC);
  double deadline = nowSeconds() + loop.opt.timeout;

  if (loop.opt.probe > 0) {
    // One at a time: each try's time is a new client's whole round trip.
    int answered = 0;
    for (int i = 0; i < loop.opt.probe; i++) {
      loop.conns.push_back(std::make_unique<Conn>());
      Conn* c = loop.conns.back().get();
      c->index = i;
      c->endNow = true;
      open(c);
      if (!run(deadline, [&] { return c->closed; })) break;
      double took = nowSeconds() - c->started;
      shut(c, c->result);
      if (c->result == "answered") answered++;
      std::printf("probe %.3f ms %s\n", took * 1000, c->result.c_str());
    }
    report("answered", answered);
    return answered == loop.opt.probe ? 0 : 1;
  }

  // Open and hold.
  int next = 0;
  loop.conns.reserve(static_cast<size_t>(loop.opt.connections));
  for (int i = 0; i < loop.opt.connections; i++) {
    loop.conns.push_back(std::make_unique<Conn>());
    loop.conns.back()->index = i;
  }
  double start = nowSeconds();
  bool inTime = run(deadline, [&] {
    while (next < loop.opt.connections && loop.settingUp < loop.opt.parallel) open(loop.conns[next++].get());
    return next == loop.opt.connections && loop.settingUp == 0;
  });
  int held = 0;
  for (const auto& c : loop.conns) held += c->held && !c->closed;
  std::printf("open %.3f s\n", nowSeconds() - start);
  report("held", held);
  if (!inTime) return 1;

  // Hold until told.
  epoll_event in{};
  in.events = EPOLLIN;
  in.data.ptr = nullptr;
  bool release = epoll_ctl(loop.ep, EPOLL_CTL_ADD, 0, &in) != 0;  // stdin not pollable: release at once
  run(
      deadline, [&] { return release; }, 0, &release);
  epoll_ctl(loop.ep, EPOLL_CTL_DEL, 0, nullptr);

  start = nowSeconds();
  for (const auto& c : loop.conns) {
    if (c->state != State::kOpen || c->closed) continue;
    c->released = true;
    nghttp2_session_resume_data(c->session, c->stream);
    flush(c.get());
  }
  inTime = run(deadline, [&] {
    return std::all_of(loop.conns.begin(), loop.conns.end(), [](const auto& c) { return c->closed; });
  });
  int answered = 0;
  for (const auto& c : loop.conns) answered += c->result == "answered";
  std::printf("release %.3f s\n", nowSeconds() - start);
  report("answered", answered);
  for (const auto& c : loop.conns) shut(c.get(), c->result);
  return inTime && answered == loop.opt.connections ? 0 : 1;
}
