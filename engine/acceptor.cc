#include "engine/acceptor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "engine/peer.h"
#include "engine/worker.h"
#include "sys/syserr.h"

namespace engine {

namespace {

// Connections taken per readiness event, so the loop's own connections get
// their turn during a storm of connects.
constexpr int kAcceptsPerEvent = 64;

int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

Acceptor::Acceptor(net::Listening listener, const Settings* settings, std::vector<Worker*> workers, EventLoop* loop)
    : listener_(std::move(listener)), settings_(settings), workers_(std::move(workers)), loop_(loop) {
  spare_ = OpenSpare();
}

Acceptor::~Acceptor() {
  if (!stopped_)
    for (int fd : listener_.fds) close(fd);
  if (spare_ >= 0) close(spare_);
}

void Acceptor::Start() {
  for (int fd : listener_.fds) {
    auto port = std::make_unique<Port>();
    port->owner = this;
    port->fd = fd;
    loop_->Watch(fd, EPOLLIN, port.get());
    ports_.push_back(std::move(port));
  }
}

void Acceptor::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (int fd : listener_.fds) {
    loop_->Unwatch(fd);
    close(fd);
  }
  auto parsed = net::ParseListenAddress(listener_.address);
  if (parsed.ok() && parsed->kind == net::ListenAddress::Kind::kUnix) unlink(parsed->path.c_str());
}

void Acceptor::turnAway(int fd, std::string_view reason, const std::string& why) {
  settings_->metrics->Count("connection", "refused", reason);
  settings_->log->Line(why);
  close(fd);
}

void Acceptor::shedIfNear() {
  // Near the limit, connections with no open stream make room, oldest
  // first, before a new one is refused: a real client always has its run's
  // stream open. At most every 100 ms, so that a flood is not a flood of
  // sweeps.
  const Limits& limits = settings_->gate->limits();
  const int near = limits.maxConnections - std::max(1, limits.maxConnections / 10);
  const int over = settings_->gate->connections() - near;
  if (over < 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastShed_ < std::chrono::milliseconds(100)) return;
  lastShed_ = now;
  const int each = over / static_cast<int>(workers_.size()) + 1;
  for (Worker* w : workers_) w->ShedIdle(each);
}

void Acceptor::acceptFrom(int listenFd) {
  for (int i = 0; i < kAcceptsPerEvent && !stopped_; i++) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if ((err == EMFILE || err == ENFILE) && spare_ >= 0) {
        // Out of descriptors: the spare makes room for this one peer, which
        // is told no by the close, and is taken back at once.
        close(spare_);
        spare_ = -1;
        len = sizeof addr;
        int victim = accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (victim >= 0) {
          Peer peer = PeerOf(addr, listener_.address);
          turnAway(victim, "descriptors",
                   "connection from " + peer.address + " refused: out of descriptors (" + sys::Describe(err) + ")");
        }
        spare_ = OpenSpare();
        continue;
      }
      // EAGAIN: the queue is empty; anything else waits for the next event.
      return;
    }
    Peer peer = PeerOf(addr, listener_.address);
    const Limits& limits = settings_->gate->limits();
    switch (settings_->gate->AdmitConnection(peer.source, Gate::Clock::now())) {
      case Refusal::kNone: break;
      case Refusal::kSource:
        turnAway(fd, "per_source",
                 "connection from " + peer.address + " refused: too many connections from this address (limit " +
                     std::to_string(limits.maxSourceConnections) + ")");
        continue;
      case Refusal::kCalm:
        turnAway(fd, "calm",
                 "connection from " + peer.address +
                     " refused: its address was sent away a moment ago (ENHANCE_YOUR_CALM: too many "
                     "streams reset, or opened before the SETTINGS acknowledgement)");
        continue;
      default:
        turnAway(fd, "limit",
                 "connection from " + peer.address + " refused: too many connections (limit " +
                     std::to_string(limits.maxConnections) + ")");
        shedIfNear();
        continue;
    }
    shedIfNear();
    if (addr.ss_family != AF_UNIX) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Worker* w = workers_[next_++ % workers_.size()];
    w->Adopt(fd, std::move(peer));
  }
}

}  // namespace engine
