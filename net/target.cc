#include "net/target.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>

#include "net/cat.h"
#include "net/hostport.h"
#include "net/url.h"
#include "text/quote.h"

namespace net {
namespace {

constexpr std::string_view kDefaultDnsPort = "443";
constexpr std::string_view kDefaultDnsServerPort = "53";

sys::Error resolverError(std::string_view reason) { return sys::Error(Cat("failed to build resolver: ", reason)); }

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

sys::Error parseError(std::string_view text, std::string_view reason) {
  return sys::Error(Cat("parse ", text::Quote(text), ": ", reason));
}

// The authority of a TCP target: the address, "localhost" before a bare port
// (not before an IPv6 address such as "::1").
std::string authorityOf(std::string_view endpoint) {
  if (endpoint.starts_with(":") && endpoint.find(':', 1) == std::string_view::npos) return Cat("localhost", endpoint);
  return std::string(endpoint);
}

// Splits the address of a dns target, adding the default port when there is
// none. Errors are the DNS resolver's reasons.
sys::Result<HostPort> splitDnsAddress(std::string_view target, std::string_view defaultPort) {
  if (target.empty()) return sys::Error("dns resolver: missing address");
  if (IpLiteral(target) != IpKind::kNone && target.find('%') == std::string_view::npos) {
    return HostPort{std::string(target), std::string(defaultPort)};
  }
  if (sys::Result<HostPort> hp = SplitHostPort(target); hp.ok()) {
    if (hp->port.empty()) return sys::Error("dns resolver: missing port after port-separator colon");
    if (hp->host.empty()) hp->host = "localhost";
    return hp;
  }
  sys::Result<HostPort> hp = SplitHostPort(Cat(target, ":", defaultPort));
  if (hp.ok()) return hp;
  return sys::Error(Cat("invalid target address ", target, ", error info: ", hp.error().message()));
}

sys::Result<Dial> readPassthrough(std::string_view text, const Url& url) {
  Dial d;
  const std::string endpoint = Endpoint(url);
  if (endpoint.empty()) return resolverError("passthrough: received empty target");
  if (hasControl(endpoint)) return parseError(text, "invalid control character in URL");
  d.authority = authorityOf(endpoint);
  sys::Result<HostPort> hp = SplitHostPort(endpoint);
  if (!hp.ok()) {
    d.failure = Cat("dial tcp: ", hp.error().message());
    return d;
  }
  d.host = std::move(hp->host);
  d.port = std::move(hp->port);
  return d;
}

sys::Result<Dial> readDns(std::string_view text, const Url& url) {
  Dial d;
  const std::string endpoint = Endpoint(url);
  if (hasControl(endpoint)) return parseError(text, "invalid control character in URL");
  sys::Result<HostPort> hp = splitDnsAddress(endpoint, kDefaultDnsPort);
  if (!hp.ok()) return resolverError(hp.error().message());
  d.host = std::move(hp->host);
  d.port = std::move(hp->port);
  d.authority = authorityOf(endpoint);
  // An IP address needs no lookup, so a DNS server named beside it is unused.
  if (IpLiteral(d.host) != IpKind::kNone || url.host.empty()) return d;
  sys::Result<HostPort> server = splitDnsAddress(url.host, kDefaultDnsServerPort);
  if (!server.ok()) return resolverError(server.error().message());
  if (IpLiteral(server->host) == IpKind::kNone) {
    // A DNS server named by a host name would need a lookup of its own.
    d.failure = Cat("dns resolver: DNS server ", url.host, " is not an IP address");
    return d;
  }
  d.dnsServer = JoinHostPort(server->host, server->port);
  return d;
}

sys::Result<Dial> readUnix(const Url& url, bool abstract) {
  if (!url.host.empty()) return resolverError(Cat("invalid (non-empty) authority: ", url.host));
  Dial d;
  d.authority = "localhost";
  const std::string path = url.path.empty() ? url.opaque : url.path;
  if (path.empty()) {
    d.failure = "dial unix: missing address";
    return d;
  }
  // sun_path holds the path and its NUL, or the leading NUL and the name.
  if (path.size() + 1 > sizeof(sockaddr_un{}.sun_path)) {
    d.failure = Cat("dial unix ", abstract ? "@" : "", path, ": connect: invalid argument");
    return d;
  }
  d.unixPath = path;
  d.abstractSocket = abstract;
  return d;
}

bool knownScheme(std::string_view scheme) {
  return scheme == "dns" || scheme == "unix" || scheme == "unix-abstract" || scheme == "passthrough";
}

}  // namespace

sys::Result<Dial> ReadTarget(std::string_view text) {
  sys::Result<Url> url = ParseUrl(text);
  if (url.ok() && knownScheme(url->scheme)) {
    if (url->scheme == "dns") return readDns(text, *url);
    if (url->scheme == "unix") return readUnix(*url, false);
    if (url->scheme == "unix-abstract") return readUnix(*url, true);
    return readPassthrough(text, *url);
  }
  url = ParseUrl(Cat("passthrough:///", text));
  if (!url.ok()) return parseError(text, url.error().message());
  return readPassthrough(text, *url);
}

std::string ServerName(std::string_view authority) {
  if (sys::Result<HostPort> hp = SplitHostPort(authority); hp.ok()) return hp->host.empty() ? "localhost" : hp->host;
  return std::string(authority);
}

bool MayProxy(std::string_view host) {
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h.empty() || h == "localhost") return false;
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] != 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 16, kLoopback)) return false;
    if (std::equal(buf, buf + 12, kMapped) && buf[12] == 127) return false;
  }
  return true;
}

}  // namespace net
