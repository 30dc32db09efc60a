// The -listen address: reading it, and the listening sockets it names.
//
//   HOST:PORT        a name (looked up; every address it has) or an IP
//                    literal, IPv6 in brackets
//   :PORT            every interface, IPv6 and IPv4
//   unix:PATH        a Unix socket file (a stale socket file is replaced)
//   unix-abstract:NAME  a Linux abstract socket
//
// Port 0 picks a free port (the same one on every address of a name).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace engine {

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

struct Listener {
  std::vector<int> fds;  // non-blocking, close-on-exec, listening
  std::string address;   // as given, with the port in use
  bool unixSocket = false;
};

// Binds and listens; "cannot listen on ADDR: bind: address already in use"
// and the like.
sys::Result<Listener> Listen(const std::string& text);

}  // namespace engine
