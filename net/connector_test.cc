#include "net/connector.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "net/test_peers.h"
#include "net/test_pki.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Drives the attempt as a poll loop would, until it is over.
void drive(Connector& c, Clock::time_point deadline) {
  while (c.state() == Connector::State::kConnecting) {
    const Connector::Wait w = c.Next();
    ASSERT_GE(w.fd, 0);
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{w.fd, w.events, 0};
    ASSERT_GE(poll(&p, 1, static_cast<int>(std::max<long long>(left, 0) + 1)), 0);
    c.Advance(p.revents);
  }
}

Dial read(const std::string& target) {
  sys::Result<Dial> d = ReadTarget(target);
  EXPECT_TRUE(d.ok()) << target;
  return d.ok() ? *d : Dial{};
}

ConnectOptions plain(ProxyEnv proxy = {}) {
  ConnectOptions o;
  o.tls = false;
  o.proxy = std::move(proxy);
  return o;
}

// The outcome of connecting to `target`: "ready" or the error.
std::string outcome(const std::string& target, ConnectOptions options = plain(),
                    milliseconds limit = milliseconds(10000), std::unique_ptr<Link>* link = nullptr) {
  const Clock::time_point deadline = Clock::now() + limit;
  Connector c(read(target), std::move(options), deadline);
  drive(c, deadline);
  if (c.state() == Connector::State::kFailed) {
    EXPECT_EQ(c.Next().fd, -1);
    return c.error();
  }
  EXPECT_EQ(c.state(), Connector::State::kReady);
  if (link != nullptr) *link = c.TakeLink();
  return "ready";
}

// Waits until the link has something to read, and reads it.
sys::Result<bool> readSome(Link& link, std::string* out) {
  pollfd p{link.Fd(), POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return sys::Error("nothing came");
  return link.Read(out);
}

size_t openDescriptors() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST(ConnectorTest, FailuresNameWhatAndWhere) {
  const std::string closed = ClosedPort();
  Listener silent;
  const struct {
    std::string target;
    std::string want;  // what the error contains
    milliseconds limit = milliseconds(10000);
  } cases[] = {
      {"127.0.0.1:" + closed, "dial tcp 127.0.0.1:" + closed + ": connect: connection refused"},
      {"dns:///127.0.0.1", "127.0.0.1:443"},
      {"127.0.0.1:-1", "dial tcp: address 127.0.0.1:-1: invalid port"},
      {"127.0.0.1:nosuch", "dial tcp: address 127.0.0.1:nosuch: unknown port"},
      {"unix:///nonexistent/dir/s.sock", "dial unix /nonexistent/dir/s.sock: connect: no such file or directory"},
      {"unix-abstract:morvix-test-none-" + closed,
       "dial unix @morvix-test-none-" + closed + ": connect: connection refused"},
      // A listener that never answers holds the attempt until the deadline.
      {"127.0.0.1:" + silent.Port(), "timed out after 300ms during the TLS handshake with 127.0.0.1:" + silent.Port(),
       milliseconds(300)},
  };
  const size_t before = openDescriptors();
  for (const auto& c : cases) {
    const std::string got = outcome(c.target, {}, c.limit);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.target << ": " << got;
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(ConnectorTest, AddressWithoutPortFailsAtOnce) {
  Connector c(read("localhost"), {}, Clock::now() + std::chrono::seconds(20));
  EXPECT_EQ(c.state(), Connector::State::kFailed);
  EXPECT_EQ(c.Next().fd, -1);
  EXPECT_EQ(c.error(), "dial tcp: address localhost: missing port in address");
}

TEST(ConnectorTest, TriesEachAddressInTurn) {
  // This machine is 127.0.0.1 and ::1: only the second listens.
  Listener v6("::1");
  PeerThread peer(v6, [](int fd) { WriteAll(fd, "hi"); });
  std::unique_ptr<Link> link;
  ASSERT_EQ(outcome(":" + v6.Port(), plain(), milliseconds(10000), &link), "ready");
  std::string got;
  while (got.size() < 2 && readSome(*link, &got).ok()) {
  }
  EXPECT_EQ(got, "hi");
}

TEST(ConnectorTest, PlainStreamBothWays) {
  Listener l;
  PeerThread peer(l, [](int fd) {
    const std::string got = ReadUpTo(fd, 100000);
    WriteAll(fd, std::to_string(got.size()) + " " + got.substr(0, 5));
    shutdown(fd, SHUT_WR);
    ReadUpTo(fd, 1);
  });
  std::unique_ptr<Link> link;
  ASSERT_EQ(outcome("localhost:" + l.Port(), plain(), milliseconds(10000), &link), "ready");
  // More than the link holds: it takes what fits and asks for a flush.
  const std::string big(100000, 'x');
  size_t sent = 0;
  while (sent < big.size()) {
    sys::Result<size_t> n = link->Write(std::string_view(big).substr(sent));
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_LE(link->Buffered(), kLinkBufferLimit);
    sent += *n;
    if (*n == 0) {
      EXPECT_NE(link->Events() & POLLOUT, 0);
      pollfd p{link->Fd(), POLLOUT, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      ASSERT_TRUE(link->Flush().ok());
    }
  }
  while (link->Buffered() > 0) {
    pollfd p{link->Fd(), POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_TRUE(link->Flush().ok());
  }
  EXPECT_EQ(link->Events(), POLLIN);
  std::string got;
  sys::Result<bool> open = true;
  while (open.ok() && *open) open = readSome(*link, &got);
  ASSERT_TRUE(open.ok()) << open.error().message();
  EXPECT_EQ(got, "100000 xxxxx");
}

TEST(ConnectorTest, PeerGoneIsAnErrorNotASignal) {
  Listener l;
  std::unique_ptr<Link> link;
  {
    PeerThread peer(l, [](int fd) {
      // Closing with unread bytes resets the connection.
      ReadUpTo(fd, 1);
    });
    ASSERT_EQ(outcome("127.0.0.1:" + l.Port(), plain(), milliseconds(10000), &link), "ready");
    ASSERT_EQ(*link->Write("xx"), 2u);
    ASSERT_TRUE(link->Flush().ok());
  }
  sys::Result<bool> flushed = true;
  for (int i = 0; i < 100 && flushed.ok(); ++i) {
    ASSERT_TRUE(link->Write(std::string(1000, 'x')).ok());
    flushed = link->Flush();
  }
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error().message().rfind("write: ", 0), 0u) << flushed.error().message();
}

TEST(ConnectorTest, UnixSockets) {
  char tmpl[] = "/tmp/connector_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string name = "morvix-connector-test-" + std::to_string(getpid());
  for (bool abstract : {false, true}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len;
    if (abstract) {
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
      std::strcpy(addr.sun_path, (dir + "/s.sock").c_str());
      len = sizeof addr;
    }
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    std::unique_ptr<Link> link;
    EXPECT_EQ(
        outcome(abstract ? "unix-abstract:" + name : "unix:" + dir + "/s.sock", plain(), milliseconds(10000), &link),
        "ready");
    close(fd);
  }
  std::filesystem::remove_all(dir);
}

// A proxy on loopback that answers CONNECT with `answer` and, after a 200,
// echoes what comes through the tunnel. The target is a name other than
// localhost, or the connection would not be proxied; it is never looked up.
struct ProxyCase {
  std::string answer;
  std::string want;  // "ready" or what the error contains
  milliseconds limit = milliseconds(10000);
};

TEST(ConnectorTest, ThroughAProxy) {
  const ProxyCase cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\nearly", "ready"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "refused CONNECT: 407 Proxy Authentication Required"},
      {"HTTP/1.1 200", "closed the connection before answering CONNECT"},
      {"", "timed out after 300ms waiting for proxy 127.0.0.1:", milliseconds(300)},
  };
  for (const ProxyCase& c : cases) {
    Listener l;
    std::string head;
    {
      PeerThread proxy(l, [&](int fd) {
        head = ReadHead(fd);
        if (c.answer.empty()) {
          ReadUpTo(fd, 1);  // until the client gives up
          return;
        }
        WriteAll(fd, c.answer);
        if (c.want == "ready") WriteAll(fd, ReadUpTo(fd, 4));
      });
      const ConnectOptions options = plain({"http://us%20er:p%40ss@127.0.0.1:" + l.Port(), ""});
      std::unique_ptr<Link> link;
      const std::string got = outcome("logs.example.test:https", options, c.limit, &link);
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
      EXPECT_EQ(got.find("p@ss"), std::string::npos);
      if (link) {
        // What came right after the answer is the server's, and still in
        // the socket for poll to see.
        std::string data;
        ASSERT_TRUE(readSome(*link, &data).ok());
        EXPECT_EQ(data, "early");
        ASSERT_EQ(*link->Write("ping"), 4u);
        ASSERT_TRUE(link->Flush().ok());
        data.clear();
        while (data.size() < 4 && readSome(*link, &data).ok()) {
        }
        EXPECT_EQ(data, "ping");
      }
    }
    EXPECT_EQ(head,
              "CONNECT logs.example.test:443 HTTP/1.1\r\nHost: logs.example.test:443\r\n"
              "User-Agent: morvix-client/" MORVIX_VERSION "\r\nProxy-Authorization: Basic dXMgZXI6cEBzcw==\r\n\r\n");
  }
}

TEST(ConnectorTest, ProxyFailuresBeforeAnyAnswer) {
  const std::string closed = ClosedPort();
  const struct {
    std::string proxy, want;
  } cases[] = {
      {"http://127.0.0.1:" + closed,
       "proxyconnect tcp: dial tcp 127.0.0.1:" + closed + ": connect: connection refused"},
      {"http://u:s3cr3t@127.0.0.1:" + closed, "proxyconnect tcp: dial tcp 127.0.0.1:" + closed},
      {"http://u:s3c%zz@127.0.0.1:1", "proxyconnect tcp: HTTPS_PROXY does not name a usable proxy: invalid URL escape"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome("logs.example.test:443", plain({c.proxy, ""}));
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    EXPECT_EQ(got.find("s3c"), std::string::npos) << got;
  }
  // The server's address is checked before it is sent: a host that could not
  // stand in the request line, a port that is none.
  const std::pair<const char*, const char*> targets[] = {
      {"logs%20x.example.test:443", "proxyconnect tcp: address \"logs x.example.test:443\" cannot be asked of a proxy"},
      {"logs.example.test:-1", "dial tcp: address logs.example.test:-1: invalid port"},
      {"logs.example.test:nosuch", "dial tcp: address logs.example.test:nosuch: unknown port"},
  };
  for (const auto& [target, want] : targets) {
    EXPECT_EQ(outcome(target, plain({"http://127.0.0.1:" + closed, ""})), want);
  }
}

// A TLS server on loopback: blocking OpenSSL on the accepted socket.
void serveTls(int fd, X509* cert, EVP_PKEY* key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
        static const unsigned char kH2[] = {2, 'h', '2'};
        unsigned char* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    // The server speaks first, as an HTTP/2 server does with its settings.
    SSL_write(ssl, "settings", 8);
    char buf[64];
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) SSL_write(ssl, buf, n);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

TEST(ConnectorTest, Tls) {
  char tmpl[] = "/tmp/connector_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  TestCa ca("Connector CA");
  ASSERT_TRUE(ca.WritePem(dir + "/ca.pem"));
  ConnectOptions options;
  options.roots = TrustedRoots{{dir + "/ca.pem"}, {}};
  const struct {
    std::string san, form, want;
  } cases[] = {
      {"DNS:localhost", "localhost:{}", "ready"},
      {"DNS:localhost", ":{}", "ready"},
      {"IP:127.0.0.1", "127.0.0.1:{}", "ready"},
      {"DNS:other.example", "localhost:{}",
       "tls: handshake with localhost:{} failed: certificate is not valid for localhost"},
  };
  for (const auto& c : cases) {
    auto [key, cert] = ca.Issue(c.san);
    Listener l;
    auto fill = [&](std::string s) { return s.replace(s.find("{}"), 2, l.Port()); };
    PeerThread server(l, [&, k = key.get(), x = cert.get()](int fd) { serveTls(fd, x, k); });
    std::unique_ptr<Link> link;
    const std::string got = outcome(fill(c.form), options, milliseconds(10000), &link);
    EXPECT_EQ(got, c.want == "ready" ? c.want : fill(c.want));
    if (!link) continue;
    std::string data;
    sys::Result<bool> open = link->Read(&data);
    while (open.ok() && *open && data.size() < 8) open = readSome(*link, &data);
    EXPECT_EQ(data, "settings");
    ASSERT_EQ(*link->Write("ping"), 4u);
    EXPECT_GT(link->Buffered(), 0u);
    EXPECT_NE(link->Events() & POLLOUT, 0);
    ASSERT_TRUE(link->Flush().ok());
    open = true;
    while (open.ok() && *open) open = readSome(*link, &data);
    ASSERT_TRUE(open.ok()) << open.error().message();
    EXPECT_EQ(data, "settingsping");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace net
