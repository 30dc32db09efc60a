/*
 * Checks a configured web address and works out the base for links to the web view. A configured
 * address wins outright; otherwise the base is put together from scheme, host and port, and an
 * empty string means that no single host could be settled on.
 */
#include "cmd/server/hook_url.h"

namespace collector {

namespace {

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool ValidHttpUrl(std::string_view url) {
  std::string_view rest;
  if (HasPrefix(url, "https://"))
    rest = url.substr(8);
  else if (HasPrefix(url, "http://"))
    rest = url.substr(7);
  else
    return false;
  if (rest.empty() || rest.front() == '/') return false;
  // The cast lets bytes from 0x80 up pass where char is signed; without it they would compare
  // below the space.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return true;
}

std::string HookUrlBase(std::string_view httpUrl, std::string_view scheme, std::string_view address,
                        const std::vector<std::string>& hosts) {
  if (!httpUrl.empty()) {
    while (!httpUrl.empty() && httpUrl.back() == '/') httpUrl.remove_suffix(1);
    return std::string(httpUrl);
  }
  // The last colon splits off the port, so "[::1]:80" gives host "[::1]" and port "80".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  // -http-host values may each be a comma-separated list.
  std::vector<std::string_view> names;
  for (const std::string& entry : hosts) {
    std::string_view rest = entry;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view name = rest.substr(0, comma);
      // Empty pieces are skipped, so "a," counts as one name, but a repeated name counts twice and
      // yields no link.
      if (!name.empty()) names.push_back(name);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (names.size() > 1) return "";
  if (names.size() == 1) {
    host = names.front();
  } else if (host.empty() || host == "0.0.0.0" || host == "[::]") {
    return "";
  }
  std::string base = std::string(scheme) + "://" + std::string(host);
  const bool defaultPort = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (!defaultPort) base += ":" + std::string(port);
  return base;
}

}  // namespace collector
