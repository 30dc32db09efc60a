#include "net/url.h"

#include <cctype>
#include <optional>

#include "text/quote.h"

namespace net {
namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool oneOf(unsigned char c, std::string_view set) { return set.find(static_cast<char>(c)) != std::string_view::npos; }

// Whether a byte has to be escaped to stand in the given part of a URL.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if ((mode == Mode::kHost || mode == Mode::kZone) && oneOf(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (oneOf(c, "-_.~")) return false;
  if (oneOf(c, "$&+,/:;=?@")) {
    if (mode == Mode::kUserPassword) return c == '@' || c == '/' || c == '?' || c == ':';
    return mode != Mode::kFragment;
  }
  return !(mode == Mode::kFragment && oneOf(c, "!()*"));
}

sys::Error escapeError(std::string_view s) { return sys::Error("invalid URL escape " + text::Quote(s)); }

sys::Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return escapeError(s.substr(i, 3));
      const std::string_view esc = s.substr(i, 3);
      const unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // In a host only bytes outside ASCII may be escaped, and %25 for the
      // percent sign of an IPv6 zone.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && esc != "%25") return escapeError(esc);
      if (mode == Mode::kZone && esc != "%25" && v != ' ' && shouldEscape(v, Mode::kHost)) return escapeError(esc);
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && shouldEscape(c, mode)) {
      return sys::Error("invalid character " + text::Quote(s.substr(i, 1)) + " in host name");
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

sys::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return sys::Error("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return sys::Error("invalid port " + text::Quote(colonPort) + " after host");
    }
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::kHost);
      if (!h1.ok()) return h1.error();
      auto h2 = unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2.ok()) return h2.error();
      auto h3 = unescape(host.substr(close), Mode::kHost);
      if (!h3.ok()) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return sys::Error("invalid port " + text::Quote(colonPort) + " after host");
    }
  }
  return unescape(host, Mode::kHost);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!isAlnum(c) && !oneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

sys::Status parseAuthority(std::string_view authority, Url* url) {
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  url->host = *host;
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return sys::Error("invalid userinfo");
  const size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!user.ok()) return user.error();
  url->user = *user;
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password.ok()) return password.error();
    url->password = *password;
  }
  return {};
}

// Splits off a scheme: letters first, then letters, digits, '+', '-', '.'.
sys::Status getScheme(std::string_view text, std::string* scheme, std::string_view* rest) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return sys::Error("missing protocol scheme");
      *scheme = std::string(text.substr(0, i));
      *rest = text.substr(i + 1);
      return {};
    }
    break;
  }
  scheme->clear();
  *rest = text;
  return {};
}

}  // namespace

sys::Result<std::string> UnescapePath(std::string_view s) { return unescape(s, Mode::kPath); }

sys::Result<Url> ParseUrl(std::string_view text) {
  const size_t hash = text.find('#');
  std::string_view rest = text.substr(0, hash);
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7f) return sys::Error("invalid control character in URL");
  }
  Url url;
  if (rest == "*") {
    url.path = "*";
  } else {
    if (sys::Status e = getScheme(rest, &url.scheme, &rest); !e.ok()) return e.error();
    for (char& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      url.rawQuery = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    bool done = false;
    if (!std::string_view(rest).starts_with("/")) {
      if (!url.scheme.empty()) {
        url.opaque = std::string(rest);
        done = true;
      } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return sys::Error("first path segment in URL cannot contain colon");
      }
    }
    if (!done) {
      if ((!url.scheme.empty() || !std::string_view(rest).starts_with("///")) &&
          std::string_view(rest).starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
          rest = authority.substr(slash);
          authority = authority.substr(0, slash);
        }
        if (sys::Status e = parseAuthority(authority, &url); !e.ok()) return e.error();
      }
      auto path = unescape(rest, Mode::kPath);
      if (!path.ok()) return path.error();
      url.path = *path;
    }
  }
  if (hash != std::string_view::npos) {
    auto fragment = unescape(text.substr(hash + 1), Mode::kFragment);
    if (!fragment.ok()) return fragment.error();
    url.fragment = *fragment;
  }
  return url;
}

std::string Endpoint(const Url& url) {
  std::string_view e = url.path.empty() ? std::string_view(url.opaque) : std::string_view(url.path);
  if (std::string_view(e).starts_with("/")) e.remove_prefix(1);
  return std::string(e);
}

}  // namespace net
