#include "net/target.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "net/cat.h"
#include "net/hostport.h"
#include "net/url.h"
#include "text/quote.h"

namespace net {
namespace {

constexpr std::string_view kDefaultDnsPort = "443";
constexpr std::string_view kDefaultDnsServerPort = "53";

absl::Status resolverError(std::string_view reason) {
  return absl::InvalidArgumentError(Cat("failed to build resolver: ", reason));
}

// Percent-encodes what the runtime's own URI reading would take as syntax or
// could not carry: controls, spaces, '%', '?', '#' and bytes outside ASCII.
std::string escapeForRuntime(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '?' || c == '#') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The authority of a TCP target: the address, "localhost" before a bare port
// (not before an IPv6 address such as "::1").
std::string authorityOf(std::string_view endpoint) {
  if (endpoint.starts_with(":") && endpoint.find(':', 1) == std::string_view::npos) return Cat("localhost", endpoint);
  return std::string(endpoint);
}

// Splits the address of a dns target, adding the default port when there is
// none. Errors are the DNS resolver's reasons.
absl::Status splitDnsAddress(std::string_view target, std::string_view defaultPort, std::string* host,
                             std::string* port) {
  if (target.empty()) return absl::InvalidArgumentError("dns resolver: missing address");
  if (IpLiteral(target) != IpKind::kNone && target.find('%') == std::string_view::npos) {
    *host = std::string(target);
    *port = std::string(defaultPort);
    return absl::OkStatus();
  }
  if (SplitHostPort(target, host, port).ok()) {
    if (port->empty()) return absl::InvalidArgumentError("dns resolver: missing port after port-separator colon");
    if (host->empty()) *host = "localhost";
    return absl::OkStatus();
  }
  absl::Status err = SplitHostPort(Cat(target, ":", defaultPort), host, port);
  if (err.ok()) return err;
  return absl::InvalidArgumentError(
      Cat("invalid target address ", target, ", error info: ", std::string(err.message())));
}

absl::StatusOr<Dial> readPassthrough(const Url& url) {
  Dial d;
  const std::string endpoint = Endpoint(url);
  if (endpoint.empty()) return resolverError("passthrough: received empty target");
  d.authority = authorityOf(endpoint);
  if (absl::Status s = SplitHostPort(endpoint, &d.host, &d.port); !s.ok()) {
    d.failure = Cat("dial tcp: ", std::string(s.message()));
    return d;
  }
  // An empty port reads as port 0, which nothing accepts.
  if (d.port.empty()) d.port = "0";
  return d;
}

absl::StatusOr<Dial> readDns(const Url& url) {
  Dial d;
  const std::string endpoint = Endpoint(url);
  if (absl::Status s = splitDnsAddress(endpoint, kDefaultDnsPort, &d.host, &d.port); !s.ok()) {
    return resolverError(std::string(s.message()));
  }
  d.authority = authorityOf(endpoint);
  // An IP address needs no lookup, so a DNS server named beside it is unused.
  if (IpLiteral(d.host) != IpKind::kNone || url.host.empty()) return d;
  std::string serverHost, serverPort;
  if (absl::Status s = splitDnsAddress(url.host, kDefaultDnsServerPort, &serverHost, &serverPort); !s.ok()) {
    return resolverError(std::string(s.message()));
  }
  if (IpLiteral(serverHost) == IpKind::kNone) {
    // The runtime's resolver only talks to DNS servers named by address.
    d.failure = Cat("dns resolver: DNS server ", url.host, " is not an IP address");
    return d;
  }
  d.dnsServer = JoinHostPort(serverHost, serverPort);
  return d;
}

absl::StatusOr<Dial> readUnix(const Url& url, bool abstract) {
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
  if (abstract) {
    // A name that begins with a slash goes after an empty authority, so the
    // runtime does not read its first segment as one.
    d.unixTarget = Cat("unix-abstract:", path[0] == '/' ? "//" : "", escapeForRuntime(path));
    return d;
  }
  if (path[0] == '/') {
    // Several leading slashes name the same file as one does.
    const size_t first = path.find_first_not_of('/');
    const std::string_view rest = first == std::string::npos ? std::string_view() : std::string_view(path).substr(first);
    d.unixTarget = Cat("unix:///", escapeForRuntime(rest));
  } else {
    d.unixTarget = Cat("unix:", escapeForRuntime(path));
  }
  return d;
}

absl::StatusOr<Dial> readUrl(const Url& url) {
  if (url.scheme == "dns") return readDns(url);
  if (url.scheme == "unix") return readUnix(url, false);
  if (url.scheme == "unix-abstract") return readUnix(url, true);
  return readPassthrough(url);
}

bool knownScheme(std::string_view scheme) {
  return scheme == "dns" || scheme == "unix" || scheme == "unix-abstract" || scheme == "passthrough";
}

}  // namespace

absl::StatusOr<Dial> ReadTarget(std::string_view text) {
  absl::StatusOr<Url> url = ParseUrl(text);
  if (url.ok() && knownScheme(url->scheme)) return readUrl(*url);
  url = ParseUrl(Cat("passthrough:///", text));
  if (!url.ok()) {
    return absl::InvalidArgumentError(Cat("parse ", text::Quote(text), ": ", std::string(url.status().message())));
  }
  return readPassthrough(*url);
}

std::string TcpRuntimeTarget(std::string_view host, std::string_view port, std::string_view dnsServer,
                             std::string* failure) {
  const bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
  if (numeric && (port.size() > 5 || std::stoi(std::string(port)) > 65535)) {
    *failure = Cat("dial tcp: address ", port, ": invalid port");
    return {};
  }
  // An empty host is this machine, as for any TCP dial.
  if (host.empty()) host = "127.0.0.1";
  if (numeric) {
    switch (IpLiteral(host)) {
      case IpKind::kV4:
        return Cat("ipv4:", host, ":", port);
      case IpKind::kV6:
        return Cat("ipv6:[", escapeForRuntime(host), "]:", port);
      case IpKind::kNone:
        break;
    }
  }
  return Cat("dns://", dnsServer, "/", escapeForRuntime(JoinHostPort(host, port)));
}

bool MayProxy(std::string_view host) {
  if (host.empty() || absl::AsciiStrToLower(std::string(host)) == "localhost") return false;
  const std::string h(host);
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
