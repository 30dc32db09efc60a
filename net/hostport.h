// host:port addresses as dialled over TCP: splitting, joining, IP literals.
#pragma once

#include <string>
#include <string_view>

#include "sys/result.h"

namespace net {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written: digits, a service name, or anything else
};

// Splits "host:port", "[v6]:port" or ":port". Errors read
// "address <text>: missing port in address" and the like.
sys::Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

enum class IpKind { kNone, kV4, kV6 };

// Whether `host` is an IPv4 or IPv6 literal (no brackets; an IPv6 zone after
// '%' is allowed).
IpKind IpLiteral(std::string_view host);

}  // namespace net
