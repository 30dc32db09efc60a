/*
 * Keeps the bytes of one connection, plain or TLS, so that a request's head can be examined before
 * cpp-httplib reads it. ReadHead() fills in_ until the head is whole but takes nothing; read()
 * then hands those same bytes over by advancing taken_, and goes to the connection only once they
 * are used up. ReadHead() has to come before each request, as it drops what was taken and sets the
 * deadline that later reads, the body's included, still run against.
 */
#include "web/conn_stream.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "sys/syserr.h"

namespace web {

namespace {

constexpr size_t kReadSize = 16 << 10;
// After a refusal: how long, and how much, of what the client still sends
// is read and dropped before the connection is closed.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 8 << 20;

// True when `fd` is ready for `events` before `until`.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Worked out anew after a signal, so that interruptions do not lengthen the wait; less than a
    // millisecond counts as none left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::string_view statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 414: return "URI Too Long";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
  }
}

}  // namespace

std::string Refusal(int status, std::string_view reason) {
  std::string body = std::string(reason) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         (status == 503 || status == 429 ? "\r\nRetry-After: 5" : "") +
         "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + body;
}

HeadEnd ConnStream::ReadHead() {
  deadline_ = Clock::now() + requestTime_;
  in_.erase(0, taken_);
  taken_ = 0;
  size_t scanned = 0;
  for (;;) {
    // Empty lines before a request are let pass, as clients may send one
    // after a body.
    while (scanned == 0 && in_.starts_with("\r\n")) in_.erase(0, 2);
    // A lone CR may be the first half of an empty line, so it is held back with scanned still 0;
    // otherwise the LF that follows would come too late for the stripping above.
    if (in_.size() > 1 || (in_.size() == 1 && in_[0] != '\r')) {
      HeadEnd end = FindHeadEnd(in_, scanned);
      if (end.size || end.refusal) return end;
      scanned = in_.size();
    }
    if (!fill()) return {};
  }
}

void ConnStream::Refuse(int status, std::string_view reason) {
  std::string out = Refusal(status, reason);
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = write(out.data() + sent, out.size() - sent);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  // Only sending ends here, as the loop below still reads. Over TLS it stays open, since
  // SSL_shutdown has its closing alert to write afterwards.
  if (!ssl_) ::shutdown(fd_, SHUT_WR);
  deadline_ = Clock::now() + kLinger;
  char buf[kReadSize];
  for (size_t dropped = 0; dropped < kLingerBytes;) {
    // Emptied so that read() goes to the connection and not to bytes already kept. With full reads
    // of 16 KiB, the 8 MiB bound is reached after 512.
    in_.clear();
    taken_ = 0;
    ssize_t n = read(buf, sizeof buf);
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
}

bool ConnStream::is_readable() const {
  // Bytes that OpenSSL has already decrypted do not show in poll, which could wait in vain while
  // they lie there.
  if (taken_ < in_.size() || (ssl_ && SSL_pending(ssl_) > 0)) return true;
  return waitFor(fd_, POLLIN, std::min(deadline_, Clock::now() + ioTime_));
}

bool ConnStream::is_writable() const { return waitFor(fd_, POLLOUT, Clock::now() + ioTime_); }

bool ConnStream::fill() {
  if (!(ssl_ && SSL_pending(ssl_) > 0) && !waitFor(fd_, POLLIN, std::min(deadline_, Clock::now() + ioTime_)))
    return false;
  size_t had = in_.size();
  in_.resize(had + kReadSize);
  ssize_t n;
  if (ssl_) {
    n = SSL_read(ssl_, in_.data() + had, static_cast<int>(kReadSize));
  } else {
    n = sys::RetryEintr([&] { return ::recv(fd_, in_.data() + had, kReadSize, 0); });
  }
  // A failed read counts as 0 bytes, which puts in_ back to its old length, so that no filler
  // reaches the library.
  in_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  return n > 0;
}

ssize_t ConnStream::read(char* ptr, size_t size) {
  if (taken_ == in_.size()) {
    in_.clear();
    taken_ = 0;
    // The end of the connection and a timeout look alike to the caller: both give -1.
    if (!fill()) return -1;
  }
  size_t n = std::min(size, in_.size() - taken_);
  std::memcpy(ptr, in_.data() + taken_, n);
  taken_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  if (ssl_) {
    int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    return n > 0 ? n : -1;
  }
  // Without MSG_NOSIGNAL, a client that has gone away would raise SIGPIPE, which by default ends
  // the process.
  return sys::RetryEintr([&] { return ::send(fd_, ptr, size, MSG_NOSIGNAL); });
}

void ConnStream::name(bool peer, std::string& ip, int& port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  // On failure ip and port keep what the caller put in them.
  if ((peer ? getpeername(fd_, sa, &len) : getsockname(fd_, sa, &len)) != 0) return;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return;
  ip = host;
  port = std::atoi(serv);
}

}  // namespace web
