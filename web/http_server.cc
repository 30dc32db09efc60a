#include "web/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/tls.h"
#include "web/conn_stream.h"
#include "web/request_head.h"

namespace web {

namespace {

// What a handler learns of its request, and tells of its connection.
thread_local std::string requestUser;
thread_local bool closeAfter = false;

// The address a client's connections are counted under: an IPv4 address,
// or an IPv6 address's /64, which one host is commonly given whole.
std::string clientKey(sockaddr_storage ss, socklen_t len) {
  if (ss.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss).sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a)) {
      std::memset(a.s6_addr + 8, 0, 8);
      reinterpret_cast<sockaddr_in6&>(ss).sin6_scope_id = 0;
    }
  }
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "?";
  return ss.ss_family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6&>(ss).sin6_addr)
             ? std::string(host) + "/64"
             : host;
}

}  // namespace

const std::string& RequestUser() { return requestUser; }
void CloseAfterResponse() { closeAfter = true; }

HttpServer::HttpServer(int fd, Router* router, std::shared_ptr<net::TlsContext> tls, ServeLimits limits,
                       Authenticator authenticate)
    : fd_(fd),
      router_(router),
      tls_(std::move(tls)),
      limits_(limits),
      authenticate_(std::move(authenticate)),
      unauthenticated_(limits.maxUnauthenticatedPerAddress) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    limits_.maxConnections =
        static_cast<int>(std::min<rlim_t>(limits_.maxConnections, std::max<rlim_t>(files.rlim_cur / 4, 16)));
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  router_->Open(fd_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  router_->Close();
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  ::close(fd_);
  // A connection thread blocked in a read or write ends when its socket is
  // shut down; event streams see the router closed at their next poll.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      if (open_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

bool HttpServer::take(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (static_cast<int>(open_.size()) >= limits_.maxConnections) return false;
  open_.insert(fd);
  return true;
}

void HttpServer::drop(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

void HttpServer::acceptLoop() {
  // Said in plain HTTP only: a TLS client would read it as garbage.
  auto refuse = [this](int c, int status, std::string_view reason) {
    if (tls_) return;
    std::string out = Refusal(status, reason);
    (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  while (!stopping_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors: the listening socket stays readable, so wait
      // for some to be given back rather than spin.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (!take(c)) {
      refuse(c, 503, "too many connections");
      ::close(c);
      continue;
    }
    std::string address = clientKey(ss, len);
    auto unauthenticated = unauthenticated_.Take(address);
    if (!unauthenticated) {
      refuse(c, 429, "too many connections from this address");
      drop(c);
      continue;
    }
    if (!start(c, address, std::move(unauthenticated))) {
      refuse(c, 503, "too many connections");
      drop(c);
    }
  }
}

bool HttpServer::start(int c, const std::string& address, std::shared_ptr<void> unauthenticated) {
  // std::thread cannot be given a stack size.
  using Job = std::function<void()>;
  auto job = std::make_unique<Job>([this, c, address, u = std::move(unauthenticated)]() mutable {
    serve(c, address, std::move(u));
    drop(c);
  });
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, limits_.threadStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<Job>(static_cast<Job*>(p))->operator()();
        return nullptr;
      },
      job.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  (void)job.release();
  return true;
}

void HttpServer::serve(int fd, const std::string& address, std::shared_ptr<void> unauthenticated) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The blocking calls inside OpenSSL wait at most this long each.
  timeval tv{static_cast<time_t>(limits_.ioTime.count() / 1000),
             static_cast<suseconds_t>(limits_.ioTime.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (tls_) {
    ssl.reset(SSL_new(tls_->get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return;
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
  }
  ConnStream stream(fd, ssl.get(), limits_.requestTime, limits_.ioTime);
  for (int n = 1; n <= limits_.requestsPerConnection && !stopping_; n++) {
    // Awaiting a request, the connection counts against its address again
    // (past the bound, since it was let in).
    if (!unauthenticated) unauthenticated = unauthenticated_.Take(address, true);
    HeadEnd end = stream.ReadHead();
    if (end.refusal) {
      stream.Refuse(end.refusal, end.refusal == 414 ? "request line too long" : "request head too large");
      break;
    }
    if (!end.size) break;
    Head head = CheckHead(stream.Buffered().substr(0, end.size));
    if (head.refusal) {
      stream.Refuse(head.refusal, head.reason);
      break;
    }
    requestUser.clear();
    if (authenticate_) {
      if (auto user = authenticate_(head.authorization)) {
        requestUser = std::move(*user);
        unauthenticated.reset();
      }
    }
    closeAfter = false;
    bool closed = false;
    if (!router_->process_request(stream, n == limits_.requestsPerConnection, closed, nullptr)) break;
    if (closed || closeAfter) break;
  }
  requestUser.clear();
  if (ssl) SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace web
