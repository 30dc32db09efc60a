/*
 * Plays the far end of connections on loopback, using real sockets on ports the kernel picks.
 * DnsResponder answers UDP questions from its own thread until its destructor wakes that thread
 * through an eventfd. Listener holds a listening TCP socket, and PeerThread takes one connection
 * from it and hands the descriptor to a callback. The free functions are blocking reads and writes
 * for such callbacks; they end early on an error or timeout and return what they have.
 */
#include "net/test_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace net {
namespace {

// Binds a socket of `type` to ip and a free port; returns the port.
int bindLoopback(int fd, const std::string& ip) {
  // Zeroed, so the port stays 0, which asks the kernel for a free one.
  sockaddr_storage ss{};
  socklen_t len;
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  // getsockname reads the buffer's capacity from len and overwrites it with the address size, so
  // it is reset to the full size first.
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

DnsResponder::DnsResponder(Mode mode, const std::string& ipv4) : mode_(mode) {
  inet_pton(AF_INET, ipv4.c_str(), ipv4_);
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  port_ = bindLoopback(fd_, "127.0.0.1");
  stop_ = eventfd(0, EFD_CLOEXEC);
  // Started last, since serve() uses the sockets, the port's binding and the address set above.
  thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
  const uint64_t one = 1;
  // Makes stop_ readable, which ends the poll in serve(). The join comes before the closes so that
  // the thread never polls a closed or reused descriptor.
  [[maybe_unused]] ssize_t n = write(stop_, &one, sizeof one);
  thread_.join();
  close(fd_);
  close(stop_);
}

std::string DnsResponder::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void DnsResponder::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    unsigned char q[512];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // A DNS header has 12 bytes. Shorter datagrams and a failed receive (-1) are dropped without
    // being counted.
    if (n < 12) continue;
    // Counted before the mode is looked at, so a silent responder still shows that it was asked.
    ++questions_;
    if (mode_ == Mode::kSilent) continue;
    // The question: labels up to the root, then type and class.
    size_t end = 12;
    while (end < static_cast<size_t>(n) && q[end] != 0) end += q[end] + 1;
    // Steps over the root byte, type and class. For the name "foo", end goes from 12 to 16, where
    // the root byte is, and then to 21; the type is at 17 and 18.
    end += 5;
    if (end > static_cast<size_t>(n)) continue;
    const bool a = q[end - 4] == 0 && q[end - 3] == 1;
    const bool answer = mode_ == Mode::kAnswer && a;
    // Copies the header and question only, keeping the ID by which the client matches the reply
    // and dropping additional records.
    std::vector<unsigned char> r(q, q + end);
    // The mask 0x79 keeps the opcode (0x78) and RD (0x01), so a plain recursive query's 0x01
    // becomes 0x81.
    r[2] = static_cast<unsigned char>(0x80 | (q[2] & 0x79));  // response, opcode and RD as asked
    r[3] = mode_ == Mode::kNoSuchName ? 0x83 : 0x80;          // recursion available; NXDOMAIN
    r[4] = 0, r[5] = 1;                                       // one question
    r[6] = 0, r[7] = answer ? 1 : 0;                          // answers
    std::memset(&r[8], 0, 4);                                 // no authority, no additional
    if (answer) {
      // The name is a pointer to offset 12, the question's own name; then type A, class IN, a TTL
      // of 60 seconds and a data length of 4.
      const unsigned char rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      r.insert(r.end(), rr, rr + sizeof rr);
      r.insert(r.end(), ipv4_, ipv4_ + 4);
    }
    sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

Listener::Listener(const std::string& ip) {
  fd_ = socket(ip.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  port_ = bindLoopback(fd_, ip);
  listen(fd_, 16);
}

Listener::~Listener() { close(fd_); }

int Listener::Accept() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

// The listener is captured by reference, so it must outlive this object. If no connection comes
// within Accept's limit, `serve` is not called and the thread ends.
PeerThread::PeerThread(Listener& listener, std::function<void(int fd)> serve) {
  thread_ = std::thread([&listener, serve = std::move(serve)] {
    const int fd = listener.Accept();
    if (fd < 0) return;
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    serve(fd);
    close(fd);
  });
}

PeerThread::~PeerThread() { thread_.join(); }

// Takes one byte at a time so that nothing after the empty line is consumed; those bytes stay in
// the socket for the next reader.
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head.push_back(c);
  return head;
}

std::string ReadUpTo(int fd, size_t n) {
  std::string got;
  char buf[4096];
  // Never asks for more than is still missing: with n = 5000 the first read is capped at 4096
  // bytes, and after a full one the next at 904.
  for (ssize_t r; got.size() < n && (r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0)) > 0;) {
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ClosedPort() {
  // A port just bound and released: nothing listens there.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int port = bindLoopback(fd, "127.0.0.1");
  close(fd);
  return std::to_string(port);
}

}  // namespace net
