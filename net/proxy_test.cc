#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/hostport.h"

namespace net {
namespace {

struct Case {
  std::string proxy;
  std::string noProxy;
  std::string host;
  std::string port;
  std::string address;  // empty: direct
  std::string authorization = "";
};

// Names the case in test listings by what it decides on.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.proxy << " no_proxy=" << c.noProxy << " " << c.host << ":" << c.port;
}

class ChooseProxyTest : public testing::TestWithParam<Case> {};

TEST_P(ChooseProxyTest, Decides) {
  const Case& c = GetParam();
  sys::Result<std::optional<Proxy>> p = ChooseProxy(ProxyEnv{c.proxy, c.noProxy}, c.host, c.port);
  ASSERT_TRUE(p.ok()) << p.error().message();
  if (c.address.empty()) {
    EXPECT_FALSE(p->has_value());
    return;
  }
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ(JoinHostPort((*p)->host, (*p)->port), c.address);
  EXPECT_EQ((*p)->authorization, c.authorization);
}

const Case kCases[] = {
    {"", "", "logs.example.com", "443", ""},
    {"http://proxy:3128", "", "logs.example.com", "443", "proxy:3128"},
    {"http://proxy:3128/", "", "logs.example.com", "443", "proxy:3128"},
    {"proxy:3128", "", "logs.example.com", "443", "proxy:3128"},
    {"10.0.0.9:3128", "", "logs.example.com", "443", "10.0.0.9:3128"},
    {"http://proxy", "", "logs.example.com", "443", "proxy:80"},
    {"http://[fd00::9]", "", "logs.example.com", "443", "[fd00::9]:80"},
    {"http://[fd00::9]:8080", "", "logs.example.com", "443", "[fd00::9]:8080"},
    {"http://user:p%40ss@proxy:3128", "", "logs.example.com", "443", "proxy:3128", "Basic dXNlcjpwQHNz"},
    {"http://user@proxy:3128", "", "logs.example.com", "443", "proxy:3128", "Basic dXNlcjo="},
    {"http://us%20er:p%40ss@proxy:3128", "", "h", "1", "proxy:3128", "Basic dXMgZXI6cEBzcw=="},
    // Never this machine.
    {"http://proxy:3128", "", "localhost", "443", ""},
    {"http://proxy:3128", "", "LOCALHOST", "443", ""},
    {"http://proxy:3128", "", "127.0.0.1", "443", ""},
    {"http://proxy:3128", "", "::1", "443", ""},
    {"http://proxy:3128", "", "", "443", ""},
    // NO_PROXY entries.
    {"http://proxy:3128", "*", "logs.example.com", "443", ""},
    {"http://proxy:3128", "example.com", "logs.example.com", "443", ""},
    {"http://proxy:3128", "example.com", "example.com", "443", ""},
    {"http://proxy:3128", "example.com", "badexample.com", "443", "proxy:3128"},
    {"http://proxy:3128", ".example.com", "example.com", "443", "proxy:3128"},
    {"http://proxy:3128", ".example.com", "logs.example.com", "443", ""},
    {"http://proxy:3128", "*.example.com", "logs.example.com", "443", ""},
    {"http://proxy:3128", " Example.COM ", "LOGS.example.com", "443", ""},
    {"http://proxy:3128", "example.com:443", "logs.example.com", "443", ""},
    {"http://proxy:3128", "example.com:8443", "logs.example.com", "443", "proxy:3128"},
    {"http://proxy:3128", "other.org,example.com", "logs.example.com", "443", ""},
    {"http://proxy:3128", "10.0.0.0/8", "10.1.2.3", "443", ""},
    {"http://proxy:3128", "10.0.0.0/8", "11.1.2.3", "443", "proxy:3128"},
    {"http://proxy:3128", "10.0.0.0/8", "::ffff:10.1.2.3", "443", ""},
    {"http://proxy:3128", "fd00::/8", "fd00::5", "443", ""},
    {"http://proxy:3128", "fd00::/8", "10.1.2.3", "443", "proxy:3128"},
    {"http://proxy:3128", "10.1.2.3", "10.1.2.3", "443", ""},
    {"http://proxy:3128", "10.1.2.3:443", "10.1.2.3", "443", ""},
    {"http://proxy:3128", "10.1.2.3:80", "10.1.2.3", "443", "proxy:3128"},
    {"http://proxy:3128", "[fd00::5]:443", "fd00::5", "443", ""},
    {"http://proxy:3128", "fd00::5", "fd00::5", "443", ""},
    {"http://proxy:3128", ":443", "logs.example.com", "443", "proxy:3128"},
    // A broken setting that would not be used anyway stands in no one's way.
    {"http://proxy:x", "logs.example.com", "logs.example.com", "443", ""},
    {"http://[::1", "", "localhost", "443", ""},
};

INSTANTIATE_TEST_SUITE_P(Decisions, ChooseProxyTest, testing::ValuesIn(kCases));

// A setting that does not name a usable HTTP proxy refuses the connection,
// naming the variable and never showing the user or password.
TEST(ChooseProxyTest, UnusableSettingsAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://proxy:x", "invalid port after host"},
      {"http://[fd00::9:3128", "missing ']' in host"},
      {"http://user:s3cr%zz@proxy:3128", "invalid URL escape"},
      {"http://user:s3c r3t@proxy:3128", "invalid userinfo"},
      {"http://us3r:s3c/r3t@proxy:3128", "invalid port after host"},
      {"http://us3r:12/s3cr3t@proxy:3128", "'@' after the host"},
      {"http://us3r:12?s3cr3t@proxy:3128", "'@' after the host"},
      {"http://s3cr3t@", "no proxy host"},
      {"socks5://us3r:s3cr3t@proxy:1080", "proxy scheme socks5 is not supported (only http)"},
      {"https://proxy:3128", "proxy scheme https is not supported (only http)"},
      {"http://\x01", "invalid control character in URL"},
  };
  for (const auto& [url, reason] : cases) {
    for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
      sys::Result<std::optional<Proxy>> p = ChooseProxy(ProxyEnv{url, "", var}, "logs.example.com", "443");
      ASSERT_FALSE(p.ok()) << url;
      const std::string& m = p.error().message();
      EXPECT_EQ(m.find("proxyconnect tcp: " + std::string(var) + " does not name a usable proxy: "), 0u) << m;
      EXPECT_NE(m.find(reason), std::string::npos) << m;
      for (const char* secret : {"s3c", "r3t", "us3r", "%zz"}) EXPECT_EQ(m.find(secret), std::string::npos) << m;
    }
  }
}

TEST(ProxyEnvTest, UpperCaseFirstEmptyIgnored) {
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}, {"NO_PROXY", ""}, {"no_proxy", "x"}};
  auto get = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  ProxyEnv e = ProxyEnvFrom(get);
  EXPECT_EQ(e.httpsProxy, "http://upper:1");
  EXPECT_EQ(e.httpsProxyName, "HTTPS_PROXY");
  EXPECT_EQ(e.noProxy, "x");
  env.erase("HTTPS_PROXY");
  e = ProxyEnvFrom(get);
  EXPECT_EQ(e.httpsProxy, "http://lower:1");
  EXPECT_EQ(e.httpsProxyName, "https_proxy");
  env = {{"http_proxy", "http://p:1"}, {"grpc_proxy", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}};
  EXPECT_EQ(ProxyEnvFrom(get).httpsProxy, "");
}

TEST(Base64Test, Rfc4648Vectors) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, const char*> cases[] = {
      {""sv, ""},
      {"f"sv, "Zg=="},
      {"fo"sv, "Zm8="},
      {"foo"sv, "Zm9v"},
      {"foob"sv, "Zm9vYg=="},
      {"fooba"sv, "Zm9vYmE="},
      {"foobar"sv, "Zm9vYmFy"},
      {"\xff\xfe\0"sv, "//4A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64(in), out);
}

}  // namespace
}  // namespace net
