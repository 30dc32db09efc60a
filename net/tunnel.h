// The HTTP CONNECT exchange that turns a connection to a proxy into a tunnel
// to the server: the request, and the reading of the proxy's answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace net {

// The most the answer's status line and headers may take; a proxy that sends
// more is at fault.
constexpr size_t kMaxConnectAnswer = 16 * 1024;

// Whether `hostport` can stand in a CONNECT request line and Host header:
// printable ASCII without spaces.
bool ConnectableAddress(std::string_view hostport);

// The request for a tunnel to `hostport` (host:port, IPv6 in brackets), with
// a Proxy-Authorization header when `authorization` is not empty.
std::string ConnectRequest(std::string_view hostport, std::string_view authorization);

// Reads the answer in `received` (everything the proxy sent so far). Returns
// 0 while the answer is incomplete, else the length of the answer when its
// status is 200: what follows belongs to the tunnel. Fails when the proxy
// refuses ("proxy 127.0.0.1:3128 refused CONNECT: 407 Proxy Authentication
// Required"), answers something that is not HTTP, or says too much. `proxy`
// names the proxy in the errors.
sys::Result<size_t> ReadConnectAnswer(std::string_view received, std::string_view proxy);

}  // namespace net
