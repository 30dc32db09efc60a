#include "net/connector.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "net/cat.h"
#include "net/hostport.h"
#include "net/roots.h"
#include "net/tunnel.h"
#include "sys/syserr.h"
#include "text/quote.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// "20s", or "250ms" below a second.
std::string durationText(Clock::duration d) {
  const long long ms = std::llround(std::chrono::duration<double, std::milli>(d).count());
  if (ms < 1000) return std::to_string(std::max(ms, 0LL)) + "ms";
  return std::to_string(std::llround(static_cast<double>(ms) / 1000.0)) + "s";
}

// Sends what the socket takes of *out, erasing it; an Error when the
// connection failed.
sys::Status sendSome(int fd, std::string* out) {
  while (!out->empty()) {
    const ssize_t n = send(fd, out->data(), out->size(), MSG_NOSIGNAL);
    if (n > 0) {
      out->erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return sys::ErrnoError("write", n < 0 ? errno : EPIPE);
  }
  return {};
}

enum class Got { kData, kNothingYet, kEnd };

// Reads what has arrived (up to `limit` bytes in all) onto *in.
sys::Result<Got> receiveSome(int fd, std::string* in, size_t limit) {
  bool data = false;
  while (in->size() < limit) {
    char buf[16 * 1024];
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, limit - in->size()), 0);
    if (n > 0) {
      in->append(buf, static_cast<size_t>(n));
      data = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return data ? Got::kData : Got::kEnd;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return sys::ErrnoError("read", errno);
  }
  return data ? Got::kData : Got::kNothingYet;
}

}  // namespace

Connector::Connector(Dial dial, ConnectOptions options, std::chrono::steady_clock::time_point deadline)
    : dial_(std::move(dial)), options_(std::move(options)), start_(Clock::now()), deadline_(deadline) {
  if (!dial_.failure.empty()) {
    fail(dial_.failure);
  } else if (!dial_.unixPath.empty()) {
    startUnix();
  } else {
    startTcp();
  }
}

Connector::~Connector() { closeSocket(); }

void Connector::closeSocket() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Connector::fail(std::string description) {
  closeSocket();
  lookup_.reset();
  tls_.reset();
  state_ = State::kFailed;
  stage_ = Stage::kOver;
  error_ = std::move(description);
}

void Connector::startUnix() {
  stage_ = Stage::kConnect;
  const std::string shown = Cat("dial unix ", dial_.abstractSocket ? "@" : "", dial_.unixPath);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The target reader has made sure the path fits, with its NUL (or the
  // abstract name with its leading NUL).
  const size_t offset = dial_.abstractSocket ? 1 : 0;
  std::memcpy(addr.sun_path + offset, dial_.unixPath.data(), dial_.unixPath.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + dial_.unixPath.size() +
                                               (dial_.abstractSocket ? 0 : 1));
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(Cat(shown, ": ", sys::ErrnoError("socket", errno).message()));
  if (sys::RetryEintr([&] { return connect(fd_, reinterpret_cast<sockaddr*>(&addr), len); }) == 0) {
    return onConnected();
  }
  // A Unix socket connects at once or not at once: EAGAIN is a full backlog.
  if (errno == EINPROGRESS) return;
  fail(Cat(shown, ": ", sys::ErrnoError("connect", errno).message()));
}

void Connector::startTcp() {
  sys::Result<std::optional<Proxy>> proxy = ChooseProxy(options_.proxy, dial_.host, dial_.port);
  if (!proxy.ok()) return fail(proxy.error().message());
  proxy_ = std::move(*proxy);
  stage_ = Stage::kLookup;
  if (proxy_) {
    proxyAddress_ = JoinHostPort(proxy_->host, proxy_->port);
    // The proxy looks the server up; the port is ours to check, and goes as
    // a number.
    sys::Result<std::string> port = PortNumber(dial_.host, dial_.port);
    if (!port.ok()) return fail(port.error().message());
    tunnelTo_ = JoinHostPort(dial_.host, *port);
    if (!ConnectableAddress(tunnelTo_)) {
      return fail(Cat("proxyconnect tcp: address ", text::Quote(tunnelTo_), " cannot be asked of a proxy"));
    }
    lookup_ = Lookup::Start(proxy_->host, proxy_->port, "", deadline_);
  } else {
    lookup_ = Lookup::Start(dial_.host, dial_.port, dial_.dnsServer, deadline_);
  }
  if (lookup_->Done()) onLookup();
}

void Connector::onLookup() {
  sys::Result<std::vector<Address>> addresses = lookup_->Take();
  lookup_.reset();
  if (!addresses.ok()) return fail(Cat(proxy_ ? "proxyconnect tcp: " : "", addresses.error().message()));
  addresses_ = std::move(*addresses);
  next_ = 0;
  tryNextAddress();
}

void Connector::tryNextAddress() {
  stage_ = Stage::kConnect;
  for (; next_ < addresses_.size(); ++next_) {
    const Address& a = addresses_[next_];
    fd_ = socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int err;
    if (fd_ < 0) {
      err = errno;
    } else {
      // Small frames go out at once: the caller gathers its writes itself.
      const int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (sys::RetryEintr([&] { return connect(fd_, reinterpret_cast<const sockaddr*>(&a.addr), a.len); }) == 0) {
        return onConnected();
      }
      err = errno;
      if (err == EINPROGRESS) return;
    }
    if (firstError_.empty()) {
      firstError_ = Cat("dial tcp ", a.text, ": ", sys::ErrnoError(fd_ < 0 ? "socket" : "connect", err).message());
    }
    closeSocket();
  }
  fail(Cat(proxy_ ? "proxyconnect tcp: " : "", firstError_.empty() ? "dial tcp: no addresses" : firstError_));
}

void Connector::checkConnect() {
  pollfd p{fd_, POLLOUT, 0};
  if (poll(&p, 1, 0) <= 0 || p.revents == 0) return;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) return onConnected();
  if (!dial_.unixPath.empty()) {
    return fail(Cat("dial unix ", dial_.abstractSocket ? "@" : "", dial_.unixPath, ": ",
                    sys::ErrnoError("connect", err).message()));
  }
  if (firstError_.empty()) {
    firstError_ = Cat("dial tcp ", addresses_[next_].text, ": ", sys::ErrnoError("connect", err).message());
  }
  closeSocket();
  ++next_;
  tryNextAddress();
}

void Connector::onConnected() {
  if (proxy_) {
    out_ = ConnectRequest(tunnelTo_, proxy_->authorization);
    stage_ = Stage::kProxyWrite;
    return sendConnectRequest();
  }
  if (options_.tls) return startTls();
  ready();
}

void Connector::sendConnectRequest() {
  if (sys::Status e = sendSome(fd_, &out_); !e.ok()) {
    return fail(Cat("proxy ", proxyAddress_, " failed: ", e.error().message()));
  }
  if (!out_.empty()) return;
  stage_ = Stage::kProxyRead;
  readConnectAnswer();
}

void Connector::readConnectAnswer() {
  // Peeks at what has come and takes off the socket only the answer: what
  // follows it is the server's, and stays in the socket, where the caller's
  // poll sees it.
  char buf[kMaxConnectAnswer + 1];  // a byte more than an answer may take, so that too long a one shows
  const ssize_t n = sys::RetryEintr([&] { return recv(fd_, buf, sizeof buf - in_.size(), MSG_PEEK); });
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    return fail(Cat("proxy ", proxyAddress_, " failed: ", sys::ErrnoError("read", errno).message()));
  }
  if (n == 0) return fail(Cat("proxy ", proxyAddress_, " closed the connection before answering CONNECT"));
  const std::string seen = in_ + std::string(buf, static_cast<size_t>(n));
  sys::Result<size_t> answer = ReadConnectAnswer(seen, proxyAddress_);
  if (!answer.ok()) return fail(answer.error().message());
  // Everything seen before the answer's end belongs to the answer.
  const size_t take = *answer == 0 ? static_cast<size_t>(n) : *answer - in_.size();
  if (sys::RetryEintr([&] { return recv(fd_, buf, take, 0); }) != static_cast<ssize_t>(take)) {
    return fail(Cat("proxy ", proxyAddress_, " failed: ", sys::ErrnoError("read", errno).message()));
  }
  if (*answer == 0) {
    in_ = seen;
    return;
  }
  in_.clear();
  if (options_.tls) return startTls();
  ready();
}

void Connector::startTls() {
  stage_ = Stage::kTls;
  sys::Result<std::shared_ptr<TlsContext>> context =
      TlsContext::New(options_.roots ? *options_.roots : SystemTrustedRoots());
  if (!context.ok()) return fail(context.error().message());
  sys::Result<std::unique_ptr<TlsSession>> session =
      TlsSession::New(*context, ServerName(dial_.authority), options_.identity);
  if (!session.ok()) return fail(session.error().message());
  tls_ = std::move(*session);
  tls_->Feed(in_);
  in_.clear();
  stepTls();
}

void Connector::stepTls() {
  for (;;) {
    sys::Result<bool> done = tls_->Handshake();
    tls_->TakeOutput(&out_);
    if (!done.ok()) {
      // The alert that tells the server why goes out if it can.
      sendSome(fd_, &out_);
      return fail(Cat("tls: handshake with ", dial_.authority, " failed: ", done.error().message()));
    }
    if (sys::Status e = sendSome(fd_, &out_); !e.ok()) {
      return fail(Cat("tls: handshake with ", dial_.authority, " failed: ", e.error().message()));
    }
    if (*done) return ready();
    std::string in;
    sys::Result<Got> got = receiveSome(fd_, &in, 64 * 1024);
    if (!got.ok()) return fail(Cat("tls: handshake with ", dial_.authority, " failed: ", got.error().message()));
    if (*got == Got::kEnd) {
      return fail(Cat("tls: handshake with ", dial_.authority, " failed: the server closed the connection"));
    }
    if (*got == Got::kNothingYet) return;
    tls_->Feed(in);
  }
}

void Connector::ready() {
  if (tls_) {
    note_ = tls_->TakeNote();
    link_ = NewTlsLink(fd_, std::move(tls_), std::move(out_));
  } else {
    link_ = NewPlainLink(fd_, std::move(in_));
  }
  fd_ = -1;
  state_ = State::kReady;
  stage_ = Stage::kOver;
}

Connector::Wait Connector::Next() const {
  switch (stage_) {
    case Stage::kLookup: return {lookup_->Fd(), POLLIN};
    case Stage::kConnect:
    case Stage::kProxyWrite: return {fd_, POLLOUT};
    case Stage::kProxyRead: return {fd_, POLLIN};
    case Stage::kTls: return {fd_, static_cast<short>(out_.empty() ? POLLIN : POLLIN | POLLOUT)};
    case Stage::kOver: break;
  }
  return {};
}

void Connector::Advance(short revents) {
  if (state_ != State::kConnecting) return;
  // Each step tries its system call without blocking, so a stale or missing
  // revents costs nothing but a call that finds nothing to do.
  (void)revents;
  switch (stage_) {
    case Stage::kLookup:
      if (lookup_->Done()) onLookup();
      break;
    case Stage::kConnect: checkConnect(); break;
    case Stage::kProxyWrite: sendConnectRequest(); break;
    case Stage::kProxyRead: readConnectAnswer(); break;
    case Stage::kTls: stepTls(); break;
    case Stage::kOver: break;
  }
  if (state_ == State::kConnecting && Clock::now() >= deadline_) {
    fail(Cat("timed out after ", durationText(deadline_ - start_), " ", stageText()));
  }
}

std::string Connector::stageText() const {
  switch (stage_) {
    case Stage::kLookup: return proxy_ ? Cat("looking up proxy ", proxy_->host) : Cat("looking up ", dial_.host);
    case Stage::kConnect:
      if (!dial_.unixPath.empty()) return Cat("connecting to ", dial_.abstractSocket ? "@" : "", dial_.unixPath);
      return Cat(proxy_ ? "connecting to proxy " : "connecting to ",
                 next_ < addresses_.size() ? addresses_[next_].text : dial_.authority);
    case Stage::kProxyWrite:
    case Stage::kProxyRead: return Cat("waiting for proxy ", proxyAddress_, " to answer CONNECT");
    case Stage::kTls: return Cat("during the TLS handshake with ", dial_.authority);
    case Stage::kOver: break;
  }
  return {};
}

std::unique_ptr<Link> Connector::TakeLink() { return std::move(link_); }

}  // namespace net
