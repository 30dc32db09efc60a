/*
 * Turns a -listen address into open listening sockets and reports the address with the port really
 * in use. Listen parses the text and takes the Unix or the TCP path; both create their sockets
 * through ListenSocket. On success the descriptors pass to the caller, who has to close them.
 */
#include "net/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>

#include "sys/syserr.h"

namespace net {

namespace {

// Neither prefix begins the other (they part at the fifth character), so the order in which they
// are tested does not matter.
constexpr std::string_view kUnix = "unix:", kAbstract = "unix-abstract:";

sys::Error bad(std::string_view text, std::string_view why) {
  return sys::Error("bad -listen address " + std::string(text) + ": " + std::string(why));
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// The port in host byte order; 0 when the socket has none or cannot be asked.
int portOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

sys::Result<std::vector<int>> listenUnix(const ListenAddress& a) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // An abstract name starts after a leading zero byte, which the zeroed sun supplies; a file path
  // starts at byte 0.
  size_t offset = a.kind == ListenAddress::Kind::kAbstract ? 1 : 0;
  // Using >= keeps one byte free for the terminating NUL of a file path. With Linux's 108-byte
  // sun_path, a path may have 107 bytes and an abstract name 106.
  if (a.path.size() + offset >= sizeof sun.sun_path) return sys::Error("socket path too long");
  std::memcpy(sun.sun_path + offset, a.path.data(), a.path.size());
  if (a.kind == ListenAddress::Kind::kUnix) {
    // A socket file left by an earlier collector would fail the bind.
    struct stat st;
    // lstat does not follow a symlink, and only a socket is removed: a regular file at that path
    // stays, and the bind fails instead.
    if (lstat(a.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(a.path.c_str());
  }
  // The kernel takes an abstract name by length, so a NUL counted at its end would become part of
  // the name. Path "/a" counts 2 + 1 bytes, abstract "a" counts 1 + 1.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + a.path.size() + (offset ? 0 : 1));
  auto fd = ListenSocket(reinterpret_cast<sockaddr*>(&sun), len, false);
  if (!fd.ok()) return fd.error();
  return std::vector<int>{*fd};
}

sys::Result<std::vector<int>> listenTcp(const ListenAddress& a) {
  std::vector<int> fds;
  if (a.host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 too, or IPv4 alone
    // where IPv6 is off.
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_any;
    six.sin6_port = htons(static_cast<uint16_t>(a.port));
    auto fd = ListenSocket(reinterpret_cast<sockaddr*>(&six), sizeof six, true);
    if (fd.ok()) return std::vector<int>{*fd};
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_addr.s_addr = htonl(INADDR_ANY);
    four.sin_port = htons(static_cast<uint16_t>(a.port));
    auto fd4 = ListenSocket(reinterpret_cast<sockaddr*>(&four), sizeof four, false);
    // When both families fail, the IPv6 error is the one reported.
    if (!fd4.ok()) return fd.error();
    return std::vector<int>{*fd4};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the lookup may list the same address once per type, and the second bind
  // would find the port taken by the first.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(a.port);
  if (int rc = getaddrinfo(a.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return sys::Error("lookup " + a.host + ": " + gai_strerror(rc));
  sys::Status first;
  int chosen = a.port;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    // Worked on as a copy, so that the port can be changed without touching the lookup's own list.
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    // Port 0: the port the first socket got, on every further address.
    if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(chosen));
    if (ss.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(chosen));
    auto fd = ListenSocket(reinterpret_cast<sockaddr*>(&ss), ai->ai_addrlen, false);
    if (!fd.ok()) {
      // An address family the machine lacks is skipped; a busy port is not.
      if (fds.empty() && first.ok()) first = fd.error();
      if (!fds.empty() && fd.error().code() == EADDRINUSE) {
        freeaddrinfo(found);
        closeAll(fds);
        return fd.error();
      }
      continue;
    }
    // Only the first socket sets the port. With port 0 and a first socket on 40001, the remaining
    // addresses are bound to 40001 too.
    if (fds.empty()) chosen = portOf(*fd);
    fds.push_back(*fd);
  }
  freeaddrinfo(found);
  if (fds.empty()) return !first.ok() ? first.error() : sys::Error("no address to listen on");
  return fds;
}

}  // namespace

sys::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  ListenAddress a;
  if (text.substr(0, kAbstract.size()) == kAbstract) {
    a.kind = ListenAddress::Kind::kAbstract;
    a.path = text.substr(kAbstract.size());
    if (a.path.empty()) return bad(text, "no socket name");
    return a;
  }
  if (text.substr(0, kUnix.size()) == kUnix) {
    a.kind = ListenAddress::Kind::kUnix;
    a.path = text.substr(kUnix.size());
    if (a.path.empty()) return bad(text, "no socket path");
    return a;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad(text, "no port (HOST:PORT, :PORT, unix:PATH)");
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // The minimum of 3 rejects "[]", which would otherwise become an empty host and so mean every
    // interface.
    if (host.size() < 3 || host.back() != ']') return bad(text, "unbalanced brackets");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad(text, "an IPv6 address goes in brackets");
  }
  int n = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole text must be digits: "80x" stops before the end, "http" does not parse, and a number
  // too large for int sets ec. The n < 0 test catches "-1", which from_chars accepts.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535)
    return bad(text, "the port must be a number from 0 to 65535");
  a.host = host;
  a.port = n;
  return a;
}

// Cuts at the last colon, so IPv6 brackets survive: "[::1]:0" with port 40001 gives "[::1]:40001".
// Unix addresses come back unchanged, as a colon there belongs to the prefix or the path.
std::string WithPort(const std::string& address, int port) {
  if (address.rfind(kUnix, 0) == 0 || address.rfind(kAbstract, 0) == 0) return address;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return address;
  return address.substr(0, colon + 1) + std::to_string(port);
}

sys::Result<Listening> Listen(const std::string& text) {
  auto parsed = ParseListenAddress(text);
  if (!parsed.ok()) return parsed.error();
  const bool isUnix = parsed->kind != ListenAddress::Kind::kTcp;
  auto fds = isUnix ? listenUnix(*parsed) : listenTcp(*parsed);
  if (!fds.ok()) return sys::Error("cannot listen on " + text + ": " + fds.error().message());
  Listening l;
  l.fds = std::move(*fds);
  l.unixSocket = isUnix;
  // front() has an element here, since both paths return at least one descriptor when they
  // succeed.
  l.address = isUnix ? text : WithPort(text, portOf(l.fds.front()));
  return l;
}

sys::Result<int> ListenSocket(const sockaddr* addr, socklen_t len, bool dualStack, int backlog) {
  int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys::ErrnoError("socket", errno);
  int one = 1, zero = 0;
  if (addr->sa_family != AF_UNIX) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set explicitly both ways, because the default is a system setting, and before bind, after
  // which it can no longer change. A dual-stack socket on "::" would also hold the IPv4 port and
  // clash with a separate IPv4 socket on it.
  if (addr->sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? &zero : &one, sizeof one);
  if (bind(fd, addr, len) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    return sys::ErrnoError("bind", err);
  }
  if (listen(fd, backlog) != 0) {
    int err = errno;
    close(fd);
    return sys::ErrnoError("listen", err);
  }
  return fd;
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[NI_MAXHOST], port[NI_MAXSERV];
  // The numeric flags keep this from doing a reverse lookup, which could block and would give
  // names instead of numbers.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  return ss.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

}  // namespace net
