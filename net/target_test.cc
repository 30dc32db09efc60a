/*
 * Checks how a target text is read by running a table of texts through ReadTarget and comparing
 * plain strings. Every row becomes a test of its own: it expects either one exact error message,
 * or an authority together with a route, the one-line rendering that route() makes of a Dial. Two
 * smaller tests check ServerName and MayProxy on lists of names. Nothing is dialled here, so hosts
 * and ports in the rows need not exist.
 */
#include "net/target.h"

#include <gtest/gtest.h>

#include <string>

namespace net {
namespace {

// What a target text turns into: the creation error, or the authority and the
// route (see route()).
struct Case {
  // Built from a C string, so a raw NUL in a literal would end the text there; the row that needs
  // one writes it as the escape %00.
  std::string text;
  std::string error = "";  // non-empty: creation fails with exactly this text
  // The empty defaults let a row that expects an error stop after two values.
  std::string authority = "";
  std::string route = "";
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

// "tcp HOST PORT [dns SERVER]", "unix PATH", "abstract NAME" or
// "fail DESCRIPTION".
std::string route(const Dial& d) {
  // The order of these checks is the precedence that Dial documents, so a row shows only the route
  // that applies. For "myhost" the result is the failure text, and whatever host or port may also
  // be set stays unseen.
  if (!d.failure.empty()) return "fail " + d.failure;
  if (!d.unixPath.empty()) return (d.abstractSocket ? "abstract " : "unix ") + d.unixPath;
  // Empty parts keep their separating space: ":50051" renders as "tcp", two spaces and "50051",
  // and "myhost:" ends in a space. Expected routes must contain these spaces.
  std::string r = "tcp " + d.host + " " + d.port;
  if (!d.dnsServer.empty()) r += " dns " + d.dnsServer;
  return r;
}

class ReadTargetTest : public testing::TestWithParam<Case> {};

TEST_P(ReadTargetTest, Reads) {
  const Case& c = GetParam();
  sys::Result<Dial> d = ReadTarget(c.text);
  // The row decides which outcome is checked, not the result, so an unexpected success and an
  // unexpected error both fail the test.
  if (!c.error.empty()) {
    // An ASSERT ends the test here, so error() is read only from a result that failed.
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message(), c.error);
    return;
  }
  // This too must be an ASSERT, because the lines below dereference the result. The message shows
  // which error came instead.
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->authority, c.authority);
  EXPECT_EQ(route(*d), c.route);
}

const Case kCases[] = {
    // Passthrough reading of texts without a known scheme.
    {"127.0.0.1:50051", "", "127.0.0.1:50051", "tcp 127.0.0.1 50051"},
    {"localhost:50051", "", "localhost:50051", "tcp localhost 50051"},
    {"logs.example.com:443", "", "logs.example.com:443", "tcp logs.example.com 443"},
    {"[::1]:50051", "", "[::1]:50051", "tcp ::1 50051"},
    {"[fe80::1%25eth0]:7", "", "[fe80::1%eth0]:7", "tcp fe80::1%eth0 7"},
    {":50051", "", "localhost:50051", "tcp  50051"},
    {"myhost", "", "myhost", "fail dial tcp: address myhost: missing port in address"},
    {"10.1.2.3", "", "10.1.2.3", "fail dial tcp: address 10.1.2.3: missing port in address"},
    {"::1", "", "::1", "fail dial tcp: address ::1: too many colons in address"},
    // Ports are checked when connecting.
    {"myhost:", "", "myhost:", "tcp myhost "},
    {"myhost:99999", "", "myhost:99999", "tcp myhost 99999"},
    {"myhost:https", "", "myhost:https", "tcp myhost https"},
    {"127.0.0.1:-1", "", "127.0.0.1:-1", "tcp 127.0.0.1 -1"},
    {"%6Cocalhost:1", "", "localhost:1", "tcp localhost 1"},
    {"a%20b:1", "", "a b:1", "tcp a b 1"},
    {"host:1?x=y", "", "host:1", "tcp host 1"},
    {"host:1#frag", "", "host:1", "tcp host 1"},
    {"host:1?%zz", "", "host:1", "tcp host 1"},
    {"foo://bar/baz:1", "", "foo://bar/baz:1", "fail dial tcp: address foo://bar/baz:1: too many colons in address"},
    {"dns://a b/x:1", "", "dns://a b/x:1", "fail dial tcp: address dns://a b/x:1: too many colons in address"},
    {"passthrough:///10.0.0.1:5", "", "10.0.0.1:5", "tcp 10.0.0.1 5"},
    {"PASSTHROUGH:///h:1", "", "h:1", "tcp h 1"},
    {"passthrough:h:5", "", "h:5", "tcp h 5"},
    {"passthrough://ignored/h:5", "", "h:5", "tcp h 5"},
    // Texts that cannot be used.
    {"?x", "failed to build resolver: passthrough: received empty target"},
    {"#x", "failed to build resolver: passthrough: received empty target"},
    {"passthrough:///", "failed to build resolver: passthrough: received empty target"},
    {"\x01", "parse \"\\x01\": invalid control character in URL"},
    {"host\n:1", "parse \"host\\n:1\": invalid control character in URL"},
    {"%zz", "parse \"%zz\": invalid URL escape \"%zz\""},
    {"host:1%2", "parse \"host:1%2\": invalid URL escape \"%2\""},
    {"host:1#%zz", "parse \"host:1#%zz\": invalid URL escape \"%zz\""},
    // Control characters are refused also when escapes make them: they would
    // end up in a proxy's request line and Host header.
    {"a%0d%0aX-Injected:%201:1", "parse \"a%0d%0aX-Injected:%201:1\": invalid control character in URL"},
    {"host%0a:1", "parse \"host%0a:1\": invalid control character in URL"},
    {"passthrough:///h%7f:1", "parse \"passthrough:///h%7f:1\": invalid control character in URL"},
    {"dns:///h%00:1", "parse \"dns:///h%00:1\": invalid control character in URL"},
    {"dns:///h%09", "parse \"dns:///h%09\": invalid control character in URL"},
    // dns: default port 443, optional DNS server (port 53).
    {"dns:///foo", "", "foo", "tcp foo 443"},
    {"dns:///foo:50", "", "foo:50", "tcp foo 50"},
    {"dns:foo:1", "", "foo:1", "tcp foo 1"},
    {"DNS:///foo:1", "", "foo:1", "tcp foo 1"},
    {"dns:///127.0.0.1", "", "127.0.0.1", "tcp 127.0.0.1 443"},
    {"dns:///::1", "", "::1", "tcp ::1 443"},
    {"dns:///[::1]:7", "", "[::1]:7", "tcp ::1 7"},
    {"dns:///:80", "", "localhost:80", "tcp localhost 80"},
    {"dns://8.8.8.8/foo:1", "", "foo:1", "tcp foo 1 dns 8.8.8.8:53"},
    {"dns://[::1]:5353/foo", "", "foo", "tcp foo 443 dns [::1]:5353"},
    {"dns://8.8.8.8/1.2.3.4:5", "", "1.2.3.4:5", "tcp 1.2.3.4 5"},
    {"dns://ns.example/foo:1", "", "foo:1", "fail dns resolver: DNS server ns.example is not an IP address"},
    {"dns:///", "failed to build resolver: dns resolver: missing address"},
    {"dns:", "failed to build resolver: dns resolver: missing address"},
    {"dns:///foo:", "failed to build resolver: dns resolver: missing port after port-separator colon"},
    {"dns:///a:b:c",
     "failed to build resolver: invalid target address a:b:c, error info: address a:b:c:443: too many colons in "
     "address"},
    {"dns://8.8.8.8:/foo", "failed to build resolver: dns resolver: missing port after port-separator colon"},
    {"dns:///?x", "failed to build resolver: dns resolver: missing address"},
    // Unix sockets: authority localhost, no authority part allowed.
    {"unix:///tmp/s", "", "localhost", "unix /tmp/s"},
    {"unix:/tmp/s", "", "localhost", "unix /tmp/s"},
    {"unix:relative/s", "", "localhost", "unix relative/s"},
    {"unix:///tmp/a%20b%3F", "", "localhost", "unix /tmp/a b?"},
    {"unix:a%20b", "", "localhost", "unix a%20b"},
    {"unix:", "", "localhost", "fail dial unix: missing address"},
    {"unix://host/path", "failed to build resolver: invalid (non-empty) authority: host"},
    {"unix://host:9/path", "failed to build resolver: invalid (non-empty) authority: host:9"},
    {"unix-abstract:name", "", "localhost", "abstract name"},
    {"unix-abstract:///x", "", "localhost", "abstract /x"},
    {"unix-abstract://h/x", "failed to build resolver: invalid (non-empty) authority: h"},
    {"unix:///" + std::string(120, 'a'), "", "localhost",
     "fail dial unix /" + std::string(120, 'a') + ": connect: invalid argument"},
};

// Tests are numbered by row from 0, as in Targets/ReadTargetTest.Reads/0, so a row inserted in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Targets, ReadTargetTest, testing::ValuesIn(kCases));

// Brackets and port are dropped, "::1" is kept whole although its colons resemble a port
// separator, and an authority with an empty host, ":7", yields "localhost".
TEST(ServerNameTest, HostPartOfTheAuthority) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost:50051", "localhost"}, {"[::1]:7", "::1"},  {"::1", "::1"}, {"127.0.0.1", "127.0.0.1"},
      {"logs.example", "logs.example"}, {":7", "localhost"},
  };
  for (const auto& [authority, name] : cases) EXPECT_EQ(ServerName(authority), name) << authority;
}

TEST(MayProxyTest, NeverThisMachine) {
  for (const char* h : {"", "localhost", "LocalHost", "127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(MayProxy(h)) << h;
  }
  // Near misses that must stay eligible for a proxy: a private address, the address right after
  // ::1, and a name that merely starts with "localhost".
  for (const char* h : {"10.0.0.1", "logs.example.com", "::2", "localhost.localdomain"}) {
    EXPECT_TRUE(MayProxy(h)) << h;
  }
}

}  // namespace
}  // namespace net
