/*
 * Splits and joins host and port text and recognises numeric IP addresses, with no name lookup.
 * Splitting cuts at the last colon and leaves the port unchecked; joining puts back the brackets
 * an IPv6 host lost in the split. The functions share no state.
 */
#include "net/hostport.h"

#include <arpa/inet.h>

#include "net/cat.h"

namespace net {
namespace {

sys::Error addrError(std::string_view addr, std::string_view why) {
  return sys::Error(Cat("address ", addr, ": ", why));
}

}  // namespace

sys::Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t last = hostport.rfind(':');
  if (last == std::string_view::npos) return addrError(hostport, kMissingPort);
  size_t j = 0, k = 0;
  std::string_view h;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    // The port's colon must directly follow the bracket. In "[::1]:80" end is 4 and last is 5,
    // giving host "::1"; "[::1]:80:90" has too many colons, "[::1]80" no port.
    if (end + 1 != last) return addrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, last);
    if (h.find(':') != std::string_view::npos) return addrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrError(hostport, "unexpected ']' in address");
  return HostPort{std::string(h), std::string(hostport.substr(last + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return Cat("[", host, "]:", port);
  return Cat(host, ":", port);
}

IpKind IpLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return IpKind::kV4;
  const size_t zone = h.find('%');
  if (zone != std::string::npos) {
    if (zone + 1 == h.size()) return IpKind::kNone;
    h.resize(zone);
  }
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) return IpKind::kV6;
  return IpKind::kNone;
}

}  // namespace net
