// Which Host a request may name, and which addresses the web view may
// listen on without authentication. A request whose Host is not a name the
// collector serves under is refused: a page from another site that got a
// browser to resolve its own name to this address (DNS rebinding) cannot
// read the view.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace web {

// The host part of an -http address ("127.0.0.1", "::1", "localhost", "");
// brackets removed.
std::string AddressHost(std::string_view address);

// Whether `host` (an address's host part) means loopback only: "localhost",
// 127.0.0.0/8 or ::1. The empty host (every interface) is not.
bool IsLoopback(std::string_view host);

// The names a request's Host may give: the -http address's host (unless it
// is every interface), "localhost", 127.0.0.1 and ::1, and `extra`
// (the -http-host names, each possibly a comma-separated list). Lower case.
std::vector<std::string> ServedHosts(std::string_view address, const std::vector<std::string>& extra);

// Whether a Host header's value names one of `hosts`, with or without a
// port (any port: behind a proxy the port may differ), case-insensitively,
// a trailing dot ignored.
bool HostAllowed(std::string_view header, const std::vector<std::string>& hosts);

}  // namespace web
