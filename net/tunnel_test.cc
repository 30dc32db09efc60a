/*
 * Checks the CONNECT exchange as pure text handling, without a proxy or a connection. Requests are
 * compared byte for byte, and answers are given as the bytes received so far, with either the
 * length to take or the exact error expected.
 */
#include "net/tunnel.h"

#include <gtest/gtest.h>

#include <string>

namespace net {
namespace {

TEST(ConnectRequestTest, RequestLineHostAgentAndAuthorization) {
  EXPECT_EQ(ConnectRequest("logs.example:443", ""),
            "CONNECT logs.example:443 HTTP/1.1\r\nHost: logs.example:443\r\n"
            "User-Agent: morvix-client/" MORVIX_VERSION "\r\n\r\n");
  // An IPv6 address keeps its brackets in both places, and the authorization value is passed
  // through as given.
  EXPECT_EQ(ConnectRequest("[fd00::1]:7", "Basic dTpw"),
            "CONNECT [fd00::1]:7 HTTP/1.1\r\nHost: [fd00::1]:7\r\n"
            "User-Agent: morvix-client/" MORVIX_VERSION "\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(ConnectableAddressTest, PrintableAsciiWithoutSpaces) {
  // Only the characters are judged, not the form: a port such as "http" passes.
  for (const char* ok : {"logs.example:443", "[fd00::1]:7", "a_b-c:http"}) EXPECT_TRUE(ConnectableAddress(ok)) << ok;
  // A space, a tab, bytes beyond ASCII, DEL and the empty string are each refused.
  for (const char* bad : {"a b:1", "a\tb:1", "\xc3\xa9vora.example:1", "a\x7f:1", ""}) {
    EXPECT_FALSE(ConnectableAddress(bad)) << bad;
  }
}

struct Case {
  std::string received;
  // Ignored when `error` is set.
  size_t taken;            // when it is accepted (0: incomplete)
  std::string error = "";  // else the error
};

TEST(ReadConnectAnswerTest, Answers) {
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  // The length includes the empty line: "HTTP/1.0 200" is 12 bytes and its two line ends 4, hence
  // 16. An answer ending in a lone CR is still incomplete. "2000" is not taken for 200, because a
  // space or the line's end must follow the third digit.
  const Case cases[] = {
      {"", 0},
      {"HTTP/1.1 200 OK\r\n", 0},
      {"HTTP/1.1 200 OK\r\nProxy-Agent: x\r\n\r", 0},
      {ok, ok.size()},
      {ok + "\x16\x03\x03", ok.size()},  // the tunnel's first bytes stay for the tunnel
      {"HTTP/1.0 200\r\n\r\n", 16},
      {"HTTP/1.1 200 OK\nVia: p\n\n", 24},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 38},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", 0,
       "proxy p:3128 refused CONNECT: 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", 0, "proxy p:3128 refused CONNECT: 403 Forbidden"},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0, "proxy p:3128 answered CONNECT with something else than HTTP: HTTP/1.1 2000 OK"},
      {"HTTP/1.1 201 Created\r\n\r\n", 0, "proxy p:3128 refused CONNECT: 201 Created"},
      {"HTTP/1.1 502 Bad\x1b[31m\r\n\r\n", 0, "proxy p:3128 refused CONNECT: \"502 Bad\\x1b[31m\""},
      {"SSH-2.0-OpenSSH\r\n\r\n", 0, "proxy p:3128 answered CONNECT with something else than HTTP: SSH-2.0-OpenSSH"},
      {"\r\n\r\n", 0, "proxy p:3128 answered CONNECT with something else than HTTP: "},
      {"HTTP/1.1 200 OK\r\n" + std::string(kMaxConnectAnswer, 'x'), 0,
       "proxy p:3128 answered CONNECT with more than 16384 bytes of headers"},
  };
  for (const Case& c : cases) {
    sys::Result<size_t> r = ReadConnectAnswer(c.received, "p:3128");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.received;
      // Compared whole, so the quoting of control characters from the proxy is checked too.
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.received << ": " << r.error().message();
      EXPECT_EQ(*r, c.taken) << c.received;
    }
  }
}

}  // namespace
}  // namespace net
