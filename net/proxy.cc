#include "net/cat.h"
#include "net/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_split.h"
#include "net/hostport.h"
#include "net/target.h"
#include "net/url.h"

namespace net {
namespace {

// An IP address in 16 bytes; IPv4 addresses (also IPv4-mapped IPv6 ones)
// keep `v4` set and their four bytes at the end.
struct Ip {
  bool v4 = false;
  unsigned char b[16] = {};
};

std::optional<Ip> parseIp(std::string_view text) {
  const std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b + 12) == 1) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::memcmp(ip.b, kMapped, 12) == 0;
  return ip;
}

struct Cidr {
  Ip net;
  bool v4;
  int bits;  // prefix length counted over the 16 bytes
};

std::optional<Cidr> parseCidr(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<Ip> ip = parseIp(text.substr(0, slash));
  const std::string_view len = text.substr(slash + 1);
  if (!ip || len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int n = std::atoi(std::string(len).c_str());
  // An IPv4 prefix counts over the last four bytes.
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, v4, v4 ? n + 96 : n};
}

bool inCidr(const Cidr& c, const Ip& ip) {
  // IPv4 ranges hold IPv4 addresses only, IPv6 ranges the others.
  if (c.v4 != ip.v4) return false;
  for (int i = 0; i < 16; ++i) {
    const int left = c.bits - i * 8;
    if (left <= 0) break;
    const unsigned char mask = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
    if ((c.net.b[i] & mask) != (ip.b[i] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY lists host:port. Entries: "*", CIDR ranges, IP addresses,
// domain names (matching the name and its subdomains), ".domain" and
// "*.domain" (subdomains only), each optionally with ":port".
bool excluded(std::string_view noProxy, const std::string& host, std::string_view port) {
  const std::optional<Ip> ip = parseIp(host);
  for (absl::string_view raw : absl::StrSplit(std::string(noProxy), ',')) {
    std::string entry = absl::AsciiStrToLower(absl::StripAsciiWhitespace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (std::optional<Cidr> c = parseCidr(entry)) {
      if (ip && inCidr(*c, *ip)) return true;
      continue;
    }
    std::string eHost, ePort;
    if (SplitHostPort(entry, &eHost, &ePort).ok()) {
      if (eHost.empty()) continue;
    } else {
      eHost = entry;
      ePort.clear();
    }
    if (eHost.size() >= 2 && eHost.front() == '[' && eHost.back() == ']') eHost = eHost.substr(1, eHost.size() - 2);
    const bool portMatches = ePort.empty() || ePort == port;
    if (std::optional<Ip> eIp = parseIp(eHost)) {
      if (ip && std::memcmp(eIp->b, ip->b, 16) == 0 && portMatches) return true;
      continue;
    }
    if (std::string_view(eHost).starts_with("*.")) eHost.erase(0, 1);
    const bool matchHost = eHost[0] != '.';
    if (matchHost) eHost.insert(0, ".");
    if ((std::string_view(host).ends_with(eHost) || (matchHost && host == eHost.substr(1))) && portMatches) return true;
  }
  return false;
}

bool knownProxyScheme(std::string_view s) { return s == "http" || s == "https" || s == "socks5"; }

std::optional<Url> parseProxyUrl(std::string_view text) {
  absl::StatusOr<Url> u = ParseUrl(text);
  if ((!u.ok() || !knownProxyScheme(u->scheme)) && text.find("://") == std::string_view::npos) {
    // A bare host:port names an HTTP proxy.
    absl::StatusOr<Url> withScheme = ParseUrl(Cat("http://", text));
    if (withScheme.ok()) return *withScheme;
  }
  if (!u.ok()) return std::nullopt;
  return *u;
}

}  // namespace

ProxyEnv ProxyEnvFrom(const std::function<const char*(const char*)>& getenv) {
  auto any = [&](const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
      const char* v = getenv(name);
      if (v != nullptr && *v != '\0') return std::string(v);
    }
    return std::string();
  };
  return ProxyEnv{any("HTTPS_PROXY", "https_proxy"), any("NO_PROXY", "no_proxy")};
}

ProxyEnv ProxyEnvFromEnvironment() {
  return ProxyEnvFrom([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

std::optional<Proxy> ChooseProxy(const ProxyEnv& env, std::string_view host, std::string_view port) {
  if (env.httpsProxy.empty()) return std::nullopt;
  const std::string h = absl::AsciiStrToLower(std::string(host));
  if (!MayProxy(h) || excluded(env.noProxy, h, port)) return std::nullopt;
  std::optional<Url> u = parseProxyUrl(env.httpsProxy);
  if (!u) return std::nullopt;
  Proxy p;
  p.address = u->host;
  std::string ph, pp;
  if (!p.address.empty() && !SplitHostPort(p.address, &ph, &pp).ok()) {
    const char* port = u->scheme == "https" ? "443" : u->scheme == "socks5" ? "1080" : "80";
    std::string bare = p.address;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    p.address = JoinHostPort(bare, port);
  }
  if (u->user) p.authorization = "Basic " + absl::Base64Escape(Cat(*u->user, ":", u->password.value_or("")));
  return p;
}

}  // namespace net
