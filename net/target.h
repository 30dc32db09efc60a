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

#include "sys/result.h"

namespace net {

// How the connection is made. Exactly one route applies: `failure`, then
// `unixPath`, then the TCP address host:port.
struct Dial {
  // The :authority of every call; its host part is the TLS server name.
  std::string authority;
  // When set, every connection attempt fails at once with this description:
  // an address that can be created but never dialled, such as a host without
  // a port.
  std::string failure;
  // A Unix-domain socket path, or with `abstractSocket` the name of an
  // abstract socket (without its leading NUL).
  std::string unixPath;
  bool abstractSocket = false;
  // The TCP address. An empty host is this machine. `port` is as written: it
  // is checked when connecting (a number 1-65535 or a service name).
  std::string host;
  std::string port;
  // For dns://server/ targets: the DNS server to ask, "ip:port".
  std::string dnsServer;
};

// Reads `text`. Errors carry the whole text that follows "Failed to connect
// to morvix server: ", e.g. `parse "\x01": invalid control character in URL`
// or "failed to build resolver: dns resolver: missing address". Control
// characters are refused also where percent-escapes produce them, so they
// can never reach a request line or header.
sys::Result<Dial> ReadTarget(std::string_view text);

// The name the TLS handshake sends and verifies: the host part of the
// authority, or the whole authority when it has no port.
std::string ServerName(std::string_view authority);

// Whether a connection to the TCP host may go through a proxy: never to this
// machine by name or loopback address.
bool MayProxy(std::string_view host);

}  // namespace net
