// Connections for the web view: its own acceptor in front of cpp-httplib's
// request handling. The library (0.11) parses requests, routes them and
// writes responses; what it lacks for a server on a shared network is
// taken here, per connection, before a thread is spent on reading:
//
//  - a bound on open connections, in all and per client address (the one
//    past either is answered 503 at once, or closed if it is TLS), so that
//    one slow or greedy client cannot take every thread;
//  - a bound on the whole time a request may take to arrive (its head,
//    from the first byte it waits for), not only on each read, so a client
//    that trickles a byte at a time is cut off;
//  - TLS (OpenSSL), with a bound on the handshake.
//
// One thread per connection: an open event stream holds one, which the
// bounds above keep to a known number.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "sys/result.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace web {

struct ServeLimits {
  int maxConnections = 128;
  int maxPerAddress = 16;
  std::chrono::milliseconds requestTime{10000};  // a request's head, whole
  std::chrono::milliseconds ioTime{10000};       // one read or write; the handshake
  int requestsPerConnection = 100;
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

// A server certificate and key for HTTPS.
sys::Result<std::shared_ptr<SSL_CTX>> ServerTls(const std::string& certFile, const std::string& keyFile);

class HttpServer {
 public:
  // Serves `router` (which must outlive the server) on the bound,
  // listening socket `fd`; over TLS when `tls` is set.
  HttpServer(int fd, Router* router, std::shared_ptr<SSL_CTX> tls, ServeLimits limits);
  ~HttpServer();  // stops accepting, ends every connection, waits for them
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

 private:
  void acceptLoop();
  void serve(int fd);
  bool take(const std::string& address);  // counts a connection, unless over a bound
  void drop(int fd, const std::string& address);

  int fd_;
  int wake_[2];
  Router* router_;
  std::shared_ptr<SSL_CTX> tls_;
  ServeLimits limits_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, int> perAddress_;
  std::set<int> open_;  // for ending them on stop
  int count_ = 0;
  std::thread acceptor_;
};

}  // namespace web
