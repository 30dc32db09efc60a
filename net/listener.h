// Listening sockets: the one way every server here makes them, and the
// -listen address that names the collector's (and the benchmark peers').
//
//   HOST:PORT        a name (looked up; every address it has) or an IP
//                    literal, IPv6 in brackets
//   :PORT            every interface, IPv6 and IPv4
//   unix:PATH        a Unix socket file (a stale socket file is replaced)
//   unix-abstract:NAME  a Linux abstract socket
//
// Port 0 picks a free port (the same one on every address of a name).
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace net {

struct ListenAddress {
  enum class Kind { kTcp, kUnix, kAbstract } kind = Kind::kTcp;
  std::string host;  // kTcp: without brackets; empty for every interface
  int port = 0;
  std::string path;  // kUnix: the file; kAbstract: the name
};

// The address, or why it cannot be one ("bad -listen address ...").
sys::Result<ListenAddress> ParseListenAddress(std::string_view text);

// The address as given, with port 0 replaced by the port in use.
std::string WithPort(const std::string& address, int port);

struct Listening {
  std::vector<int> fds;  // non-blocking, close-on-exec, listening
  std::string address;   // as given, with the port in use
  bool unixSocket = false;
};

// Binds and listens; "cannot listen on ADDR: bind: address already in use"
// and the like.
sys::Result<Listening> Listen(const std::string& text);

// One listening socket on `addr`: non-blocking, close-on-exec, with
// SO_REUSEADDR (but for a Unix socket) so that a restart finds its port
// free of the last one's closing connections. An IPv6 socket takes IPv4
// too when `dualStack`, else IPv6 alone. The error names the failed call:
// "bind: address already in use".
sys::Result<int> ListenSocket(const sockaddr* addr, socklen_t len, bool dualStack = false, int backlog = SOMAXCONN);

// The numeric address a TCP socket is bound to, "127.0.0.1:8080" or
// "[::1]:8080"; empty when it cannot be told.
std::string LocalAddress(int fd);

}  // namespace net
