// Reading of the -server text: which peer the connection goes to, under which
// authority, and which texts make a connection impossible to create.
//
// The text is read by the usual gRPC naming rules: a URI with one of the
// schemes dns, unix, unix-abstract or passthrough decides by its scheme; any
// other text is read as passthrough:/// followed by the text, an address
// dialled over TCP as it stands (host names through the system resolver, no
// default port).
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace net {

// How the connection is made. Exactly one route applies: `failure`, then
// `unixTarget`, then the TCP address host:port.
struct Dial {
  // The :authority of every call; its host part is the TLS server name.
  std::string authority;
  // When set, every connection attempt fails at once (status Unavailable)
  // with this description: an address that can be created but never dialled,
  // such as a host without a port.
  std::string failure;
  // A Unix-domain or abstract socket, as the runtime target for it.
  std::string unixTarget;
  // The TCP address. An empty host is this machine. `port` may be a service
  // name.
  std::string host;
  std::string port;
  // For dns://server/ targets: the DNS server to ask, "ip:port".
  std::string dnsServer;
};

// Reads `text`. Errors carry the whole text that follows "Failed to connect
// to morvix server: ", e.g. `parse "\x01": invalid control character in URL`
// or "failed to build resolver: dns resolver: missing address".
absl::StatusOr<Dial> ReadTarget(std::string_view text);

// The target the gRPC runtime is given for a TCP address: ipv4:/ipv6: for IP
// literals with a numeric port, dns: otherwise (to be resolved by the system
// resolver, or by `dnsServer` when set). Sets *failure instead when the
// address can never be dialled (a port number out of range).
std::string TcpRuntimeTarget(std::string_view host, std::string_view port, std::string_view dnsServer,
                             std::string* failure);

// Whether a connection to the TCP host may go through a proxy: never to this
// machine by name or loopback address.
bool MayProxy(std::string_view host);

}  // namespace net
