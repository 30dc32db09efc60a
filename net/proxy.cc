/*
 * Decides whether a connection goes through an HTTP proxy and, if so, where that proxy is and what
 * credentials to send. ProxyEnvFrom collects the settings, and ChooseProxy applies them in a fixed
 * order: no setting, a local host or a NO_PROXY match give a direct connection, and only then is
 * the proxy URL parsed. Errors pass through settingError, which names the variable at fault, and
 * text quoted by the URL parser is cut out first because it may hold a password.
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "net/cat.h"
#include "net/hostport.h"
#include "net/target.h"
#include "net/url.h"

namespace net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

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
  // Three digits at most keep atoi far from overflow; the range itself is checked below.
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
    // For an IPv4 /20 the prefix is 116 bits: bytes 0 to 13 are compared whole, byte 14 has 4 bits
    // left and the mask 0xf0, and byte 15 ends the loop.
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
  while (!noProxy.empty()) {
    const size_t comma = noProxy.find(',');
    // ChooseProxy passes the host in lower case, so lowering the entry makes the comparison ignore
    // case.
    std::string entry = lower(trimmed(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (std::optional<Cidr> c = parseCidr(entry)) {
      if (ip && inCidr(*c, *ip)) return true;
      // An entry that parses as a range is done with here and is not tried as a name.
      continue;
    }
    std::string eHost, ePort;
    if (sys::Result<HostPort> hp = SplitHostPort(entry); hp.ok()) {
      if (hp->host.empty()) continue;
      eHost = hp->host;
      ePort = hp->port;
    } else {
      eHost = entry;
    }
    if (eHost.size() >= 2 && eHost.front() == '[' && eHost.back() == ']') eHost = eHost.substr(1, eHost.size() - 2);
    const bool portMatches = ePort.empty() || ePort == port;
    if (std::optional<Ip> eIp = parseIp(eHost)) {
      if (ip && std::memcmp(eIp->b, ip->b, 16) == 0 && portMatches) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which matches subdomains but not the domain itself.
    if (std::string_view(eHost).starts_with("*.")) eHost.erase(0, 1);
    const bool matchHost = eHost[0] != '.';
    // The leading dot makes the suffix end at a label: "example.com" covers "api.example.com" but
    // not "badexample.com". The bare name is compared separately, without the dot.
    if (matchHost) eHost.insert(0, ".");
    if ((std::string_view(host).ends_with(eHost) || (matchHost && host == eHost.substr(1))) && portMatches) return true;
  }
  return false;
}

// A parse failure's reason without the pieces of the URL it quotes, which may
// come from the user or password: `invalid URL escape "%zz"` becomes
// "invalid URL escape".
std::string withoutQuoted(std::string_view reason) {
  std::string out;
  for (size_t i = 0; i < reason.size(); ++i) {
    if (reason[i] != '"') {
      out.push_back(reason[i]);
      continue;
    }
    // Skips to the closing quote. A backslash takes the next character with it, so an escaped
    // quote does not end the skipping early, and a quote left open drops the rest of the text.
    for (++i; i < reason.size() && reason[i] != '"'; ++i) {
      if (reason[i] == '\\') ++i;
    }
    // Removing a quoted piece between two spaces would leave both, so one goes.
    if (!out.empty() && out.back() == ' ' && i + 1 < reason.size() && reason[i + 1] == ' ') out.pop_back();
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

sys::Error settingError(const ProxyEnv& env, std::string_view why) {
  return sys::Error(Cat("proxyconnect tcp: ", env.httpsProxyName, " does not name a usable proxy: ", why));
}

sys::Result<Url> parseProxyUrl(const ProxyEnv& env) {
  const std::string_view text = env.httpsProxy;
  sys::Result<Url> u = ParseUrl(text);
  // A bare host:port names an HTTP proxy.
  if ((!u.ok() || u->scheme.empty() || u->host.empty()) && text.find("://") == std::string_view::npos) {
    // Text holding "://" is not tried again, since it already names a scheme.
    u = ParseUrl(Cat("http://", text));
  }
  if (!u.ok()) return settingError(env, withoutQuoted(u.error().message()));
  if (u->scheme != "http") {
    return settingError(
        env, Cat("proxy scheme ", u->scheme.empty() ? "(none)" : u->scheme, " is not supported (only http)"));
  }
  if (u->host.empty()) return settingError(env, "no proxy host");
  // A user or password holding '/', '?' or '#' unescaped ends the authority
  // early and leaves part of itself after the host, where it would be taken
  // for the port or a path.
  if (u->path.find('@') != std::string::npos || u->rawQuery.find('@') != std::string::npos ||
      u->fragment.find('@') != std::string::npos) {
    return settingError(env, "'@' after the host (percent-encode '/', '?' and '#' in the user and password)");
  }
  return u;
}

}  // namespace

ProxyEnv ProxyEnvFrom(const std::function<const char*(const char*)>& getenv) {
  ProxyEnv env;
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    const char* v = getenv(name);
    // An empty variable counts as unset, so an empty HTTPS_PROXY still lets https_proxy apply.
    if (v != nullptr && *v != '\0') {
      env.httpsProxy = v;
      env.httpsProxyName = name;
      break;
    }
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') {
      env.noProxy = v;
      break;
    }
  }
  return env;
}

ProxyEnv ProxyEnvFromEnvironment() {
  return ProxyEnvFrom([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

sys::Result<std::optional<Proxy>> ChooseProxy(const ProxyEnv& env, std::string_view host, std::string_view port) {
  if (env.httpsProxy.empty()) return std::optional<Proxy>();
  const std::string h = lower(host);
  // Checked before the URL is parsed, so a faulty proxy setting does not stop connections that
  // would be direct anyway.
  if (!MayProxy(h) || excluded(env.noProxy, h, port)) return std::optional<Proxy>();
  sys::Result<Url> u = parseProxyUrl(env);
  if (!u.ok()) return u.error();
  Proxy p;
  if (sys::Result<HostPort> hp = SplitHostPort(u->host); hp.ok()) {
    p.host = hp->host;
    p.port = hp->port;
  } else {
    // When the split fails, the whole text is taken as the host and loses its brackets: "[::1]"
    // becomes "::1".
    p.host = u->host;
    if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
      p.host = p.host.substr(1, p.host.size() - 2);
    }
  }
  if (p.port.empty()) p.port = "80";
  if (p.host.empty()) return settingError(env, "no proxy host");
  // The colon is there even without a password. User "u" with password "p" gives "Basic dTpw".
  if (u->user) p.authorization = "Basic " + Base64(Cat(*u->user, ":", u->password.value_or("")));
  return std::optional<Proxy>(std::move(p));
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes begun: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read out as four groups of six. The casts keep bytes above 127
    // from being sign-extended over their neighbours.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes remain, and the absent ones count as zero bits: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], rest == 2 ? kAlphabet[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

}  // namespace net
