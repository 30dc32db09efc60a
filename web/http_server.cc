#include "web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sys/syserr.h"

namespace web {

namespace {

using Clock = std::chrono::steady_clock;

std::string sslError() {
  char buf[256];
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// True when `fd` is ready for `events` before `until`.
bool waitFor(int fd, short events, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// One connection as cpp-httplib reads and writes it. Reads wait at most
// ioTime each, and all the reads of one request together at most
// requestTime: the time starts at the first read after a response (or the
// connection's start), so a kept-alive connection's idle wait counts too.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int fd, SSL* ssl, const ServeLimits& limits)
      : fd_(fd), ssl_(ssl), limits_(limits), deadline_(Clock::now() + limits.requestTime) {}

  bool is_readable() const override {
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    return waitFor(fd_, POLLIN, std::min(deadline_, Clock::now() + limits_.ioTime));
  }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, Clock::now() + limits_.ioTime); }

  ssize_t read(char* ptr, size_t size) override {
    if (wrote_) {
      wrote_ = false;
      deadline_ = Clock::now() + limits_.requestTime;
    }
    if (!is_readable()) return -1;
    if (ssl_) {
      int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
      return n > 0 ? n : -1;
    }
    return sys::RetryEintr([&] { return ::recv(fd_, ptr, size, 0); });
  }

  ssize_t write(const char* ptr, size_t size) override {
    wrote_ = true;
    if (!is_writable()) return -1;
    if (ssl_) {
      int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
      return n > 0 ? n : -1;
    }
    return sys::RetryEintr([&] { return ::send(fd_, ptr, size, MSG_NOSIGNAL); });
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { name(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { name(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  void name(bool peer, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    if ((peer ? getpeername(fd_, sa, &len) : getsockname(fd_, sa, &len)) != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return;
    ip = host;
    port = std::atoi(serv);
  }

  int fd_;
  SSL* ssl_;
  const ServeLimits& limits_;
  Clock::time_point deadline_;
  bool wrote_ = false;
};

std::string peerAddress(const sockaddr_storage& ss, socklen_t len) {
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "?";
  return host;
}

}  // namespace

sys::Result<std::shared_ptr<SSL_CTX>> ServerTls(const std::string& certFile, const std::string& keyFile) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return sys::Error("TLS: " + sslError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1)
    return sys::Error("web view certificate " + certFile + ": " + sslError());
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return sys::Error("web view key " + keyFile + ": " + sslError());
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return sys::Error("web view key " + keyFile + " does not belong to " + certFile + ": " + sslError());
  return ctx;
}

HttpServer::HttpServer(int fd, Router* router, std::shared_ptr<SSL_CTX> tls, ServeLimits limits)
    : fd_(fd), router_(router), tls_(std::move(tls)), limits_(limits) {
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
      if (count_ == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

bool HttpServer::take(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (count_ >= limits_.maxConnections || perAddress_[address] >= limits_.maxPerAddress) {
    if (perAddress_[address] == 0) perAddress_.erase(address);
    return false;
  }
  count_++;
  perAddress_[address]++;
  return true;
}

void HttpServer::drop(int fd, const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(fd);
  ::close(fd);
  if (--perAddress_[address] == 0) perAddress_.erase(address);
  count_--;
}

void HttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string address = peerAddress(ss, len);
    if (!take(address)) {
      // Said in plain HTTP only: a TLS client would read it as garbage.
      if (!tls_) {
        static constexpr char k503[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 21\r\nRetry-After: 5\r\nConnection: close\r\n\r\ntoo many connections\n";
        (void)!::send(c, k503, sizeof k503 - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ::close(c);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_.insert(c);
    }
    std::thread([this, c, address] {
      serve(c);
      drop(c, address);
    }).detach();
  }
}

void HttpServer::serve(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The blocking calls inside OpenSSL wait at most this long each.
  timeval tv{static_cast<time_t>(limits_.ioTime.count() / 1000),
             static_cast<suseconds_t>(limits_.ioTime.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (tls_) {
    ssl.reset(SSL_new(tls_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return;
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
  }
  ConnStream stream(fd, ssl.get(), limits_);
  for (int n = 1; n <= limits_.requestsPerConnection && !stopping_; n++) {
    bool closed = false;
    if (!router_->process_request(stream, n == limits_.requestsPerConnection, closed, nullptr)) break;
    if (closed) break;
  }
  if (ssl) SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace web
