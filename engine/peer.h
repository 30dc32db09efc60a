// Who is on the other end of a connection.
#pragma once

#include <sys/socket.h>

#include <string>

namespace engine {

struct Peer {
  std::string address;  // "ipv4:127.0.0.1:40000", "ipv6:[::1]:40000", "unix:/run/m.sock"
  std::string source;   // what per-source limits count: the IP address, or "unix"
};

// From the address accept gave; `listenAddress` names Unix-socket peers
// (which have no address of their own).
Peer PeerOf(const sockaddr_storage& addr, const std::string& listenAddress);

}  // namespace engine
