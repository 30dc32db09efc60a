#include "net/target.h"

#include <gtest/gtest.h>

#include <string>

namespace net {
namespace {

// What a target text turns into: the creation error, or the authority and
// either the runtime target or the connect-time failure.
struct Case {
  std::string text;
  std::string error = "";  // non-empty: creation fails with exactly this text
  std::string authority = "";
  std::string runtime = "";  // runtime target (TCP or Unix)
  std::string failure = "";  // connect-time failure description
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

std::string runtimeOf(const Dial& d, std::string* failure) {
  if (!d.failure.empty()) {
    *failure = d.failure;
    return {};
  }
  if (!d.unixTarget.empty()) return d.unixTarget;
  return TcpRuntimeTarget(d.host, d.port, d.dnsServer, failure);
}

class ReadTargetTest : public testing::TestWithParam<Case> {};

TEST_P(ReadTargetTest, Reads) {
  const Case& c = GetParam();
  absl::StatusOr<Dial> d = ReadTarget(c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.status().message(), c.error);
    return;
  }
  ASSERT_TRUE(d.ok()) << d.status();
  EXPECT_EQ(d->authority, c.authority);
  std::string failure;
  EXPECT_EQ(runtimeOf(*d, &failure), c.runtime);
  EXPECT_EQ(failure, c.failure);
}

const Case kCases[] = {
    // Passthrough reading of texts without a known scheme.
    {"127.0.0.1:50051", "", "127.0.0.1:50051", "ipv4:127.0.0.1:50051", ""},
    {"localhost:50051", "", "localhost:50051", "dns:///localhost:50051", ""},
    {"logs.example.com:443", "", "logs.example.com:443", "dns:///logs.example.com:443", ""},
    {"[::1]:50051", "", "[::1]:50051", "ipv6:[::1]:50051", ""},
    {"[fe80::1%25eth0]:7", "", "[fe80::1%eth0]:7", "ipv6:[fe80::1%25eth0]:7", ""},
    {":50051", "", "localhost:50051", "ipv4:127.0.0.1:50051", ""},
    {"myhost", "", "myhost", "", "dial tcp: address myhost: missing port in address"},
    {"10.1.2.3", "", "10.1.2.3", "", "dial tcp: address 10.1.2.3: missing port in address"},
    {"::1", "", "::1", "", "dial tcp: address ::1: too many colons in address"},
    {"myhost:", "", "myhost:", "dns:///myhost:0", ""},
    {"myhost:99999", "", "myhost:99999", "", "dial tcp: address 99999: invalid port"},
    {"myhost:https", "", "myhost:https", "dns:///myhost:https", ""},
    {"%6Cocalhost:1", "", "localhost:1", "dns:///localhost:1", ""},
    {"a%20b:1", "", "a b:1", "dns:///a%20b:1", ""},
    {"host:1?x=y", "", "host:1", "dns:///host:1", ""},
    {"host:1#frag", "", "host:1", "dns:///host:1", ""},
    {"host:1?%zz", "", "host:1", "dns:///host:1", ""},
    {"foo://bar/baz:1", "", "foo://bar/baz:1", "",
     "dial tcp: address foo://bar/baz:1: too many colons in address"},
    {"dns://a b/x:1", "", "dns://a b/x:1", "", "dial tcp: address dns://a b/x:1: too many colons in address"},
    {"passthrough:///10.0.0.1:5", "", "10.0.0.1:5", "ipv4:10.0.0.1:5", ""},
    {"PASSTHROUGH:///h:1", "", "h:1", "dns:///h:1", ""},
    {"passthrough:h:5", "", "h:5", "dns:///h:5", ""},
    {"passthrough://ignored/h:5", "", "h:5", "dns:///h:5", ""},
    // Texts that cannot be used.
    {"?x", "failed to build resolver: passthrough: received empty target"},
    {"#x", "failed to build resolver: passthrough: received empty target"},
    {"passthrough:///", "failed to build resolver: passthrough: received empty target"},
    {"\x01", "parse \"\\x01\": invalid control character in URL"},
    {"host\n:1", "parse \"host\\n:1\": invalid control character in URL"},
    {"%zz", "parse \"%zz\": invalid URL escape \"%zz\""},
    {"host:1%2", "parse \"host:1%2\": invalid URL escape \"%2\""},
    {"host:1#%zz", "parse \"host:1#%zz\": invalid URL escape \"%zz\""},
    // dns: default port 443, optional DNS server (port 53).
    {"dns:///foo", "", "foo", "dns:///foo:443", ""},
    {"dns:///foo:50", "", "foo:50", "dns:///foo:50", ""},
    {"dns:foo:1", "", "foo:1", "dns:///foo:1", ""},
    {"DNS:///foo:1", "", "foo:1", "dns:///foo:1", ""},
    {"dns:///127.0.0.1", "", "127.0.0.1", "ipv4:127.0.0.1:443", ""},
    {"dns:///::1", "", "::1", "ipv6:[::1]:443", ""},
    {"dns:///[::1]:7", "", "[::1]:7", "ipv6:[::1]:7", ""},
    {"dns:///:80", "", "localhost:80", "dns:///localhost:80", ""},
    {"dns://8.8.8.8/foo:1", "", "foo:1", "dns://8.8.8.8:53/foo:1", ""},
    {"dns://[::1]:5353/foo", "", "foo", "dns://[::1]:5353/foo:443", ""},
    {"dns://8.8.8.8/1.2.3.4:5", "", "1.2.3.4:5", "ipv4:1.2.3.4:5", ""},
    {"dns://ns.example/foo:1", "", "foo:1", "", "dns resolver: DNS server ns.example is not an IP address"},
    {"dns:///", "failed to build resolver: dns resolver: missing address"},
    {"dns:", "failed to build resolver: dns resolver: missing address"},
    {"dns:///foo:", "failed to build resolver: dns resolver: missing port after port-separator colon"},
    {"dns:///a:b:c",
     "failed to build resolver: invalid target address a:b:c, error info: address a:b:c:443: too many colons in "
     "address"},
    {"dns://8.8.8.8:/foo", "failed to build resolver: dns resolver: missing port after port-separator colon"},
    {"dns:///?x", "failed to build resolver: dns resolver: missing address"},
    // Unix sockets: authority localhost, no authority part allowed.
    {"unix:///tmp/s", "", "localhost", "unix:///tmp/s", ""},
    {"unix:/tmp/s", "", "localhost", "unix:///tmp/s", ""},
    {"unix:relative/s", "", "localhost", "unix:relative/s", ""},
    {"unix:////tmp/s", "", "localhost", "unix:///tmp/s", ""},
    {"unix:///tmp/a%20b%3F", "", "localhost", "unix:///tmp/a%20b%3F", ""},
    {"unix:", "", "localhost", "", "dial unix: missing address"},
    {"unix://host/path", "failed to build resolver: invalid (non-empty) authority: host"},
    {"unix://host:9/path", "failed to build resolver: invalid (non-empty) authority: host:9"},
    {"unix-abstract:name", "", "localhost", "unix-abstract:name", ""},
    {"unix-abstract:///x", "", "localhost", "unix-abstract:///x", ""},
    {"unix-abstract://h/x", "failed to build resolver: invalid (non-empty) authority: h"},
    {"unix:///" + std::string(120, 'a'), "", "localhost", "",
     "dial unix /" + std::string(120, 'a') + ": connect: invalid argument"},
};

INSTANTIATE_TEST_SUITE_P(Targets, ReadTargetTest, testing::ValuesIn(kCases));

TEST(MayProxyTest, NeverThisMachine) {
  for (const char* h : {"", "localhost", "LocalHost", "127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(MayProxy(h)) << h;
  }
  for (const char* h : {"10.0.0.1", "logs.example.com", "::2", "localhost.localdomain"}) {
    EXPECT_TRUE(MayProxy(h)) << h;
  }
}

}  // namespace
}  // namespace net
