#include "engine/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "engine/worker.h"
#include "net/tls.h"
#include "sys/syserr.h"

namespace engine {

namespace {

// On the loop's stack, not the connection's: as much as a stream's whole
// window at once, so that a busy stream's lines go to its call in one
// piece rather than four.
constexpr size_t kReadChunk = 64 * 1024;
// Reads per readiness event, so that one busy peer does not hold the loop.
constexpr int kReadsPerEvent = 4;
// Output the peer has not read yet, past which frames stay in the session.
constexpr size_t kMaxOut = 256 * 1024;

}  // namespace

Connection::Connection(Worker* worker, int fd, Peer peer, Clock::time_point now)
    : worker_(worker),
      loop_(worker->loop()),
      fd_(fd),
      info_{std::move(peer), false, {}},
      accepted_(now),
      lastHeard_(now),
      lastBusy_(now) {
  settings().metrics->ConnectionOpened();
}

Connection::~Connection() {
  rule_.Check("Connection");
  loop_->Cancel(this);
  session_.reset();  // its calls may still give back window through it
  if (!closed_) ::close(fd_);
  settings().gate->ReleaseConnection(info_.peer.source);
  settings().metrics->ConnectionClosed();
}

const Settings& Connection::settings() const { return worker_->settings(); }

bool Connection::Start() {
  rule_.Check("Connection");
  if (settings().tls) {
    auto s = net::TlsSession::NewServer(settings().tls);
    if (!s.ok()) {
      close("refused", "tls", s.error().message());
      return false;
    }
    tlsSession_ = std::move(*s);
  }
  // The session is made before the TLS handshake, though it begins after:
  // nghttp2's output buffer (16 KiB, of which an idle connection writes
  // little more than the first page) then comes from untouched memory, not
  // from the pages the handshake has just written and freed, which stay
  // resident. Made after the handshake, each held TLS connection cost about
  // 8 KiB more.
  if (!makeSession()) return false;
  if (tlsSession_ == nullptr) beginSession();
  loop_->Watch(fd_, EPOLLIN, this);
  interest_ = EPOLLIN;
  arm(accepted_ + settings().timings.handshake);
  sendFrames();
  return !closed_;
}

bool Connection::makeSession() {
  const Settings& s = settings();
  const int limit = s.gate->limits().maxConnectionStreams;
  SessionSettings ss;
  // A little over the limit, so that streams past it are refused with a
  // status that says why rather than a bare REFUSED_STREAM.
  ss.maxStreams = static_cast<uint32_t>(limit + 8);
  ss.streamWindow = s.streamWindow;
  ss.connectionWindow =
      static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(s.streamWindow) * limit, INT32_MAX));
  ss.maxMessage = s.maxMessage;
  ss.unfinished = s.unfinished;
  auto session = Session::New(ss, &loop_->Dying(), [this] { flush(); });
  if (!session.ok()) {
    close("refused", "memory", session.error().message());
    return false;
  }
  session_ = std::move(*session);
  return true;
}

void Connection::beginSession() {
  const Settings& s = settings();
  info_.tls = tlsSession_ != nullptr;
  if (info_.tls && s.clientCertificates)
    info_.shownCertificate = std::make_unique<const net::PeerCertificate>(tlsSession_->Peer());
  auto router = s.service->NewRouter(info_, loop_);
  session_->Begin(&info_, std::move(router));
}

void Connection::OnEvents(uint32_t events) {
  rule_.Check("Connection");
  if (closed_) return;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readSome();
  if (!closed_ && (events & EPOLLOUT)) writeOut();
  if (!closed_) sendFrames();
}

bool Connection::handshake() {
  auto done = tlsSession_->Handshake();
  tlsSession_->TakeOutput(&out_);
  if (!done.ok()) {
    writeOut();
    close("refused", "tls", "TLS handshake: " + done.error().message());
    return false;
  }
  if (!*done) {
    writeOut();
    return false;
  }
  beginSession();
  sendFrames();  // the server's SETTINGS
  return !closed_;
}

void Connection::readSome() {
  char buf[kReadChunk];
  for (int i = 0; i < kReadsPerEvent && !closed_; i++) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0) {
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
    pingSent_ = {};
    if (tlsSession_ == nullptr) {
      feed(buf, static_cast<size_t>(n));
    } else {
      tlsSession_->Feed(std::string_view(buf, static_cast<size_t>(n)));
      if (!session_->begun() && !handshake()) {
        if (closed_) return;
        continue;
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

void Connection::feed(const char* data, size_t len) {
  inRead_ = true;
  sys::Status fed = session_->Feed(std::string_view(data, len));
  inRead_ = false;
  if (!fed.ok()) {
    // The session has queued its GOAWAY; it goes out before the close.
    if (!produce()) return;
    if (!session_->calmed().empty()) {
      settings().gate->Calm(info_.peer.source, Clock::now() + settings().timings.calm);
      close("broken", session_->calmed(), fed.error().message());
      return;
    }
    close("broken", "protocol", fed.error().message());
  }
}

void Connection::flush() {
  if (inRead_) {
    flushWanted_ = true;
    return;
  }
  sendFrames();
}

void Connection::sendFrames() {
  // Before the TLS handshake is done nothing goes out, the server's
  // SETTINGS included.
  if (closed_ || session_ == nullptr || !session_->begun()) return;
  if (goawayHeld_ && !session_->AwaitsCall()) {
    goawayHeld_ = false;
    session_->Goaway();
  }
  if (!produce()) return;
  if (session_->stalled()) worker_->Stalled(this);
  noteStreams();
  if (out_.size() == outSent_ && session_->Done()) {
    close("", "", "done");
  } else if (shuttingDown_ && session_->streams() == 0 && !goawayHeld_) {
    close("", "", "shutdown");
  }
}

bool Connection::produce() {
  flushWanted_ = false;
  while (out_.size() - outSent_ < kMaxOut && session_->HasOutput()) {
    std::string& frames = worker_->FrameBuffer();
    frames.clear();
    auto made = session_->Produce(&frames, kMaxOut - (out_.size() - outSent_));
    if (!made.ok()) {
      close("broken", "protocol", made.error().message());
      return false;
    }
    if (frames.empty()) break;
    if (tlsSession_ != nullptr) {
      auto ok = tlsSession_->Encrypt(frames);
      if (!ok.ok()) {
        close("broken", "tls", "TLS: " + ok.error().message());
        return false;
      }
      tlsSession_->TakeOutput(&out_);
    } else {
      out_.append(frames);
    }
  }
  writeOut();
  return !closed_;
}

void Connection::writeOut() {
  while (outSent_ < out_.size()) {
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
    out_.erase(0, outSent_);
    outSent_ = 0;
  }
  updateInterest();
}

void Connection::updateInterest() {
  if (closed_) return;
  uint32_t want = EPOLLIN | (outSent_ < out_.size() ? uint32_t{EPOLLOUT} : 0u);
  if (want == interest_) return;
  interest_ = want;
  loop_->Modify(fd_, want, this);
}

void Connection::arm(Clock::time_point when) { loop_->At(when, this); }

namespace {

// A keepalive PING may come a little late: rounded up to a whole second of
// the loop's clock (the grid of its tick), those of thousands of held
// connections fall due together, one wake-up of the loop instead of one
// for each. A deadline that closes a connection is kept as it is: rounded,
// the connections a burst opened would all be closed at once, and their
// peers would all come back at once, ahead of everyone else.
Connection::Clock::time_point onGrid(Connection::Clock::time_point when) {
  return Connection::Clock::time_point(std::chrono::ceil<std::chrono::seconds>(when.time_since_epoch()));
}

}  // namespace

void Connection::noteStreams() {
  // While a stream is open the timer waits for the keepalive alone; when
  // the last one goes, the time without a stream starts and the timer
  // comes for it.
  if (session_->streams() > 0) {
    hadStreams_ = true;
    return;
  }
  if (!hadStreams_ || closed_) return;
  hadStreams_ = false;
  const Clock::time_point now = Clock::now();
  lastBusy_ = now;
  openedSeen_ = session_->streamsOpened();
  const Clock::time_point due = now + settings().timings.noStream;
  if (!armed() || due < loop_->Due(this)) arm(due);
}

void Connection::OnTimer(Clock::time_point now) {
  rule_.Check("Connection");
  if (closed_) return;
  const Timings& t = settings().timings;
  if (session_ == nullptr || !session_->established() || !session_->settingsAcked()) {
    if (now - accepted_ >= t.handshake) {
      const std::string within = std::to_string(t.handshake.count() / 1000) + "s";
      close("refused", "handshake_timeout",
            session_ != nullptr && session_->established()
                ? "no acknowledgement of the server's SETTINGS within " + within
                : "no TLS handshake and HTTP/2 preface within " + within);
      return;
    }
    return arm(accepted_ + t.handshake);
  }
  // Streams open now, or opened since the last look, keep it busy; reads
  // move lastHeard_ on without touching the timer: it finds out here.
  const bool open = session_->streams() > 0;
  if (open || session_->streamsOpened() != openedSeen_) {
    openedSeen_ = session_->streamsOpened();
    lastBusy_ = now;
  }
  if (now - lastBusy_ >= t.noStream) {
    close("closed", "no_stream", "no stream open for " + std::to_string(t.noStream.count() / 1000) + "s");
    return;
  }
  // With a stream open only the keepalive needs the timer: the end of the
  // last stream (noteStreams) brings the time without one back into it.
  // Thousands of held connections are not woken for nothing in between.
  Clock::time_point next = open ? Clock::time_point::max() : lastBusy_ + t.noStream;
  if (pingSent_ != Clock::time_point{}) {
    if (now - pingSent_ >= t.keepaliveAck) {
      close("broken", "keepalive", "no answer to a keepalive PING");
      return;
    }
    next = std::min(next, pingSent_ + t.keepaliveAck);
  } else if (now - lastHeard_ >= t.keepaliveIdle) {
    pingSent_ = now;
    session_->Ping();
    next = std::min(next, now + t.keepaliveAck);
  } else {
    next = std::min(next, onGrid(lastHeard_ + t.keepaliveIdle));
  }
  arm(next);
}

bool Connection::RetryStalled() {
  if (closed_ || session_ == nullptr) return false;
  session_->Retry();
  sendFrames();
  return !closed_ && session_->stalled();
}

bool Connection::idle() const { return session_ == nullptr || session_->streams() == 0; }

void Connection::Shed() {
  if (closed_) return;
  if (session_ != nullptr) session_->Goaway();
  sendFrames();
  close("closed", "shed", "closed to make room near the connection limit (no stream open)");
}

void Connection::BeginShutdown() {
  if (closed_) return;
  shuttingDown_ = true;
  if (session_ == nullptr || !session_->established()) {
    close("", "", "shutdown");
    return;
  }
  // A client told its run's answer, or about to be, tells the outcome next:
  // the GOAWAY waits for that call (sendFrames sends it once none is due).
  if (session_->AwaitsCall()) {
    goawayHeld_ = true;
  } else {
    session_->Goaway();
  }
  session_->Stopping();
  sendFrames();
}

void Connection::CancelAll() {
  if (closed_) return;
  shuttingDown_ = true;
  if (session_ == nullptr) {
    close("", "", "shutdown");
    return;
  }
  if (goawayHeld_) {
    goawayHeld_ = false;
    session_->Goaway();
  }
  session_->CancelAll();
  // Closes once the resets and the calls' answers have gone out.
  sendFrames();
}

void Connection::Close() { close("", "", "shutdown"); }

void Connection::close(std::string_view how, std::string_view reason, std::string_view why) {
  if (closed_) return;
  closed_ = true;
  if (!how.empty()) {
    settings().metrics->Count("connection", how, reason);
    settings().log->Line("connection from " + info_.peer.address + ": " + std::string(why));
  }
  loop_->Unwatch(fd_);
  ::close(fd_);
  loop_->Cancel(this);
  if (session_ != nullptr)
    session_->Lost(why == "shutdown" ? "the collector is stopping" : "the connection was lost: " + std::string(why));
  worker_->Closed(this);
}

}  // namespace engine
