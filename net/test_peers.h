// Peers on loopback for the connection tests: a DNS server that answers every
// A question with one address, and TCP listeners.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace net {

class DnsResponder {
 public:
  enum class Mode { kAnswer, kNoSuchName, kSilent };
  // Answers A questions with `ipv4` (AAAA questions with no address).
  explicit DnsResponder(Mode mode, const std::string& ipv4 = "127.0.0.2");
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // "127.0.0.1:PORT"
  std::string Address() const;
  int Questions() const { return questions_.load(); }

 private:
  void serve();

  Mode mode_;
  unsigned char ipv4_[4];
  int fd_;
  int stop_;
  int port_;
  std::atomic<int> questions_{0};
  std::thread thread_;
};

// A TCP listener on a loopback address and a free port, accepting nothing
// itself (the kernel completes connections up to the backlog).
class Listener {
 public:
  explicit Listener(const std::string& ip = "127.0.0.1");
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  std::string Port() const { return std::to_string(port_); }
  // Accepts one connection, waiting at most 10 s; -1 when none came.
  int Accept();

 private:
  int fd_;
  int port_;
};

// Runs `serve` on the first connection `listener` accepts, in a thread of its
// own; the destructor waits for it. The connection has 10 s timeouts on
// reading and writing, and is closed when `serve` returns.
class PeerThread {
 public:
  PeerThread(Listener& listener, std::function<void(int fd)> serve);
  ~PeerThread();
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;

 private:
  std::thread thread_;
};

// Reads up to and including the first empty line (an HTTP head).
std::string ReadHead(int fd);
// Reads until the peer closes or `n` bytes have come.
std::string ReadUpTo(int fd, size_t n);
void WriteAll(int fd, std::string_view bytes);

// A loopback port that nothing listens on.
std::string ClosedPort();

}  // namespace net
