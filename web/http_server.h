// Connections for the web view: its own acceptor in front of cpp-httplib's
// request handling. The library (0.11) parses requests, routes them and
// writes responses; what it lacks for a server on a shared network is
// taken here, per connection:
//
//  - a bound on open connections in all, in the thousands, so that held
//    live views and slow clients do not run out of them (the one past it
//    is answered 503 at once, or closed if it is TLS);
//  - a bound per client address (an IPv6 address's /64) on the
//    connections not known to be a user's: those awaiting a request, and those serving one without valid
//    credentials. With users, a connection stops counting while it serves
//    a request with valid credentials, so a team behind one address is not
//    held to it; without users (loopback only) every connection counts. The
//    one past it is answered 429 (or closed if it is TLS);
//  - a bound on the whole time a request may take to arrive (its head,
//    from the first byte it waits for), not only on each read, so a client
//    that trickles a byte at a time is cut off;
//  - each request's head read and checked before the library sees it
//    (request_head.h): a smuggled or over-long one is refused (400, 414,
//    431) and its connection closed;
//  - TLS (OpenSSL), with a bound on the handshake.
//
// One thread per connection, with a small stack: an open event stream
// holds one, which the bounds above keep to a known number.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "sys/result.h"
#include "web/quota.h"

namespace net {
class TlsContext;
}

namespace web {

struct ServeLimits {
  // Lowered to a quarter of the open-file limit, which the collector's own
  // connections need too.
  int maxConnections = 4096;
  int maxUnauthenticatedPerAddress = 32;
  std::chrono::milliseconds requestTime{10000};  // a request's head, whole
  std::chrono::milliseconds ioTime{10000};       // one read or write; the handshake
  int requestsPerConnection = 100;
  // Route matching (std::regex) takes the most, in proportion to the path,
  // which kMaxPath bounds (request_head.h).
  size_t threadStack = 1 << 20;
};

// The routes: cpp-httplib's Server, its request handling reachable for the
// connections that HttpServer accepts.
class Router : public httplib::Server {
 public:
  using httplib::Server::process_request;
  // Content providers (event streams) run while the router is open.
  void Open(int fd) { svr_sock_ = fd; }
  void Close() { svr_sock_ = INVALID_SOCKET; }
};

// For a route's handler, which runs on its connection's thread: the user
// whose valid credentials the request carries (empty when none, or when
// the server has no users).
const std::string& RequestUser();
// For a route's handler: the connection is closed once this response is
// written.
void CloseAfterResponse();

// Who sent a request, from its Authorization header's value: the user, or
// nothing when the credentials are missing or wrong.
using Authenticator = std::function<std::optional<std::string>(const std::optional<std::string>& authorization)>;

class HttpServer {
 public:
  // Serves `router` (which must outlive the server) on the bound,
  // listening socket `fd`; over TLS when `tls` is set (a context from
  // net::LoadServerTls without ALPN: the view speaks HTTP/1.1). Without
  // `authenticate` every request counts as unauthenticated.
  HttpServer(int fd, Router* router, std::shared_ptr<net::TlsContext> tls, ServeLimits limits,
             Authenticator authenticate = nullptr);
  ~HttpServer();  // stops accepting, ends every connection, waits for them
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

 private:
  void acceptLoop();
  bool start(int fd, const std::string& address, std::shared_ptr<void> unauthenticated);
  void serve(int fd, const std::string& address, std::shared_ptr<void> unauthenticated);
  bool take(int fd);  // counts a connection, unless over the bound
  void drop(int fd);

  int fd_;
  int wake_[2];
  Router* router_;
  std::shared_ptr<net::TlsContext> tls_;
  ServeLimits limits_;
  Authenticator authenticate_;
  Quota unauthenticated_;  // per address
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::set<int> open_;  // for ending them on stop
  std::thread acceptor_;
};

}  // namespace web
