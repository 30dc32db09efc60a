// Turning a TCP host and port into addresses to connect to, without blocking
// the caller: the lookup runs in a helper thread of its own and reports
// through a descriptor that the caller's poll loop watches.
//
// Host names go to the system resolver (getaddrinfo: /etc/hosts, nsswitch
// and the configured DNS servers apply), or, for a target that names its DNS
// server, to that server alone. Ports are a number from 1 to 65535 or a known
// service name (such as "http"); anything else is refused naming the address.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace net {

// One address to try, as connect() takes it.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // "127.0.0.1:443", "[::1]:443"
};

// The port as a number ("443" for "443" and for "https"), or why there is
// none ("dial tcp: address 127.0.0.1:-1: invalid port", "... unknown port").
// A service name is read from the system's services database (normally a
// local file), on the caller's thread.
sys::Result<std::string> PortNumber(std::string_view host, std::string_view port);

class Lookup {
 public:
  // Starts the lookup of host:port. An empty host is this machine. With a
  // `dnsServer` ("ip:port"), host names are asked of that server alone, and
  // the helper gives up at `deadline`.
  static std::unique_ptr<Lookup> Start(const std::string& host, const std::string& port, const std::string& dnsServer,
                                       std::chrono::steady_clock::time_point deadline);
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // The descriptor that becomes readable when the answer is there, or -1 when
  // the answer was known at once.
  int Fd() const;
  // Whether the answer is there (never blocks).
  bool Done() const;
  // The answer, once Done(): the addresses in the order to try them, or why
  // there are none ("dial tcp: lookup logs.invalid: no such host",
  // "dial tcp: address 127.0.0.1:-1: invalid port").
  sys::Result<std::vector<Address>> Take();

  struct State;

 private:
  explicit Lookup(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace net
