/*
 * Decides by plain text comparison whether a Host header names this server. ServedHosts() builds
 * the list once brackets, a trailing dot and upper case are removed, and HostAllowed() brings the
 * header to the same form before looking it up, so a change to one side's form needs the same
 * change on the other. IsLoopback() instead parses addresses, and expects the bare host that
 * AddressHost() returns.
 */
#include "web/host_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace web {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void add(std::vector<std::string>& hosts, std::string_view name) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return;
  std::string h = lower(name);
  if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
}

}  // namespace

std::string AddressHost(std::string_view address) {
  // The last colon starts the port, so "[::1]:8080" gives "[::1]" and then "::1". An IPv6 address
  // therefore needs its port: a bare "::1" would be cut to ":".
  size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool IsLoopback(std::string_view host) {
  if (lower(host) == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::vector<std::string> ServedHosts(std::string_view address, const std::vector<std::string>& extra) {
  std::vector<std::string> hosts;
  std::string own = AddressHost(address);
  if (own != "0.0.0.0" && own != "::") add(hosts, own);
  for (std::string_view n : {"localhost", "127.0.0.1", "::1"}) add(hosts, n);
  for (std::string_view list : extra) {
    while (!list.empty()) {
      size_t comma = list.find(',');
      // Without a comma, find gives npos and substr takes the whole rest. "Logs2.Example.com,
      // logs3" adds "logs2.example.com" and "logs3", as add() trims the space.
      add(hosts, list.substr(0, comma));
      list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
  }
  return hosts;
}

bool HostAllowed(std::string_view header, const std::vector<std::string>& hosts) {
  std::string_view host = header;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    // Only a port may follow the bracket: "[::1]:8443" passes on "::1", while "[::1]x" is refused.
    if (!rest.empty() && !rest.starts_with(":")) return false;
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (host.find(':', colon + 1) != std::string_view::npos) return false;  // bare IPv6 is not a Host
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // ":8443" ends up here, with nothing left before its colon.
  if (host.empty()) return false;
  return std::find(hosts.begin(), hosts.end(), lower(host)) != hosts.end();
}

}  // namespace web
