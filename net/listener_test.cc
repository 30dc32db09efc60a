/*
 * Checks the parsing of listen addresses, the filling in of a picked port and the opening of real
 * sockets. The socket tests bind port 0 on loopback, read back the address the kernel picked and
 * bind that address again while the first socket is open, which provokes the busy error on a known
 * port. Descriptors come back as plain ints, so the tests close them by hand.
 */
#include "net/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>

namespace net {
namespace {

TEST(Listener, ParsesEveryForm) {
  using K = ListenAddress::Kind;
  struct {
    std::string text;
    K kind;
    std::string host;
    int port;
    std::string path;
  } cases[] = {
      {"127.0.0.1:50051", K::kTcp, "127.0.0.1", 50051, ""},
      {"localhost:0", K::kTcp, "localhost", 0, ""},
      {":8443", K::kTcp, "", 8443, ""},
      {"[::1]:9", K::kTcp, "::1", 9, ""},
      {"unix:/run/m.sock", K::kUnix, "", 0, "/run/m.sock"},
      {"unix:rel.sock", K::kUnix, "", 0, "rel.sock"},
      {"unix-abstract:m", K::kAbstract, "", 0, "m"},
  };
  for (const auto& c : cases) {
    auto a = ParseListenAddress(c.text);
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->kind, c.kind) << c.text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
    EXPECT_EQ(a->path, c.path) << c.text;
  }
}

TEST(Listener, RefusesWhatIsNoAddress) {
  for (const char* text :
       {"localhost", "host:", "host:x", "host:65536", "host:-1", "::1:5", "[::1:5", "unix:", "unix-abstract:"}) {
    auto a = ParseListenAddress(text);
    ASSERT_FALSE(a.ok()) << text;
    // rfind from position 0 can match only at the start: the prefix with the quoted input is
    // fixed, the reason after it is left open.
    EXPECT_EQ(a.error().message().rfind(std::string("bad -listen address ") + text + ": ", 0), 0u)
        << a.error().message();
  }
}

TEST(Listener, WithPortFillsInThePickedPort) {
  EXPECT_EQ(WithPort("127.0.0.1:0", 4242), "127.0.0.1:4242");
  EXPECT_EQ(WithPort("[::1]:0", 4242), "[::1]:4242");
  EXPECT_EQ(WithPort(":0", 4242), ":4242");
  EXPECT_EQ(WithPort("unix:/run/m.sock", 1), "unix:/run/m.sock");
  EXPECT_EQ(WithPort("unix-abstract:m", 1), "unix-abstract:m");
}

TEST(Listener, ListensAndSaysWhereAndWhyNot) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_EQ(l->fds.size(), 1u);
  EXPECT_NE(l->address, "127.0.0.1:0");
  EXPECT_EQ(LocalAddress(l->fds.front()), l->address);
  // The first listener must still be open here, since its hold on the port is what makes this call
  // fail.
  auto busy = Listen(l->address);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "cannot listen on " + l->address + ": bind: address already in use");
  for (int fd : l->fds) close(fd);

  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("listener-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "m.sock").string();
  for (int round = 0; round < 2; round++) {  // a stale socket file is replaced
    auto u = Listen("unix:" + path);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->address, "unix:" + path);
    EXPECT_TRUE(u->unixSocket);
    // Closing a Unix socket leaves its file on disk, so round two starts with the file of round
    // one in place.
    for (int fd : u->fds) close(fd);
  }
  std::filesystem::remove_all(dir);
}

TEST(Listener, OneSocketNamesTheCallThatFailed) {
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_loopback;
  auto fd = ListenSocket(reinterpret_cast<sockaddr*>(&any), sizeof any, true, 8);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_EQ(fcntl(*fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  const std::string where = LocalAddress(*fd);
  ASSERT_EQ(where.rfind("[::1]:", 0), 0u) << where;
  // "[::1]:" is six characters long, so substr(6) leaves the port: "[::1]:40123" gives 40123, put
  // into network byte order for bind.
  any.sin6_port = htons(static_cast<uint16_t>(std::stoi(where.substr(6))));
  auto busy = ListenSocket(reinterpret_cast<sockaddr*>(&any), sizeof any);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "bind: address already in use");
  EXPECT_EQ(busy.error().code(), EADDRINUSE);
  close(*fd);
}

}  // namespace
}  // namespace net
