// Choice of an HTTPS proxy for a TCP connection, from the conventional
// environment settings: HTTPS_PROXY (or https_proxy) names the proxy, NO_PROXY
// (or no_proxy) lists the hosts reached directly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace net {

struct ProxyEnv {
  std::string httpsProxy;
  std::string noProxy;
};

// Reads the settings; the upper-case name wins when both are set and
// non-empty.
ProxyEnv ProxyEnvFrom(const std::function<const char*(const char*)>& getenv);
ProxyEnv ProxyEnvFromEnvironment();

struct Proxy {
  // host:port of the proxy; the port defaults by the URL's scheme.
  std::string address;
  // "Basic <base64(user:password)>" when the URL holds a user, else empty.
  std::string authorization;
};

// The proxy for a connection to host:port, or nothing for a direct
// connection. Connections to this machine (empty host, localhost, loopback
// addresses) never use one. A proxy setting that does not read as a URL is
// ignored.
std::optional<Proxy> ChooseProxy(const ProxyEnv& env, std::string_view host, std::string_view port);

}  // namespace net
