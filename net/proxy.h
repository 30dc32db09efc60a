// Choice of an HTTPS proxy for a TCP connection, from the conventional
// environment settings: HTTPS_PROXY (or https_proxy) names the proxy, NO_PROXY
// (or no_proxy) lists the hosts reached directly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace net {

struct ProxyEnv {
  std::string httpsProxy;
  std::string noProxy;
  // The variable `httpsProxy` came from, to name it in errors.
  std::string httpsProxyName = "HTTPS_PROXY";
};

// Reads the settings; the upper-case name wins when both are set and
// non-empty.
ProxyEnv ProxyEnvFrom(const std::function<const char*(const char*)>& getenv);
ProxyEnv ProxyEnvFromEnvironment();

struct Proxy {
  // Where the proxy listens; the port is 80 unless the URL gives one.
  std::string host;
  std::string port;
  // "Basic <base64(user:password)>" when the URL holds a user, else empty.
  std::string authorization;
};

// The proxy for a connection to host:port, or nothing for a direct
// connection. Connections to this machine (empty host, localhost, loopback
// addresses) never use one. A proxy setting that would be used but does not
// name a usable HTTP proxy is an error naming the variable; the error never
// shows the URL's user or password, nor any part of them.
sys::Result<std::optional<Proxy>> ChooseProxy(const ProxyEnv& env, std::string_view host, std::string_view port);

// RFC 4648 base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace net
