#include "engine/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace engine {

Peer PeerOf(const sockaddr_storage& addr, const std::string& listenAddress) {
  char text[INET6_ADDRSTRLEN] = "";
  Peer p;
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    p.source = text;
    p.address = "ipv4:" + p.source + ":" + std::to_string(ntohs(in->sin_port));
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // An IPv4 peer on a dual-stack socket is an IPv4 peer.
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
      p.source = text;
      p.address = "ipv4:" + p.source + ":" + std::to_string(ntohs(in6->sin6_port));
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      p.source = text;
      p.address = "ipv6:[" + p.source + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
  } else {
    // Every Unix-socket peer is one source: they share the machine.
    p.source = "unix";
    p.address = listenAddress;
  }
  return p;
}

}  // namespace engine
