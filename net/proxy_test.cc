#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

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
  std::optional<Proxy> p = ChooseProxy(ProxyEnv{c.proxy, c.noProxy}, c.host, c.port);
  if (c.address.empty()) {
    EXPECT_FALSE(p.has_value()) << c.host << " via " << c.proxy << " no_proxy " << c.noProxy;
    return;
  }
  ASSERT_TRUE(p.has_value()) << c.host << " via " << c.proxy << " no_proxy " << c.noProxy;
  EXPECT_EQ(p->address, c.address);
  EXPECT_EQ(p->authorization, c.authorization);
}

const Case kCases[] = {
    {"", "", "logs.example.com", "443", ""},
    {"http://proxy:3128", "", "logs.example.com", "443", "proxy:3128"},
    {"proxy:3128", "", "logs.example.com", "443", "proxy:3128"},
    {"10.0.0.9:3128", "", "logs.example.com", "443", "10.0.0.9:3128"},
    {"http://proxy", "", "logs.example.com", "443", "proxy:80"},
    {"https://proxy", "", "logs.example.com", "443", "proxy:443"},
    {"http://[fd00::9]", "", "logs.example.com", "443", "[fd00::9]:80"},
    {"http://user:p%40ss@proxy:3128", "", "logs.example.com", "443", "proxy:3128", "Basic dXNlcjpwQHNz"},
    {"http://user@proxy:3128", "", "logs.example.com", "443", "proxy:3128", "Basic dXNlcjo="},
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
    // A setting that does not read as a URL is ignored.
    {"http://proxy:x", "", "logs.example.com", "443", ""},
};

INSTANTIATE_TEST_SUITE_P(Decisions, ChooseProxyTest, testing::ValuesIn(kCases));

TEST(ProxyEnvTest, UpperCaseFirstEmptyIgnored) {
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}, {"NO_PROXY", ""}, {"no_proxy", "x"}};
  auto get = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  ProxyEnv e = ProxyEnvFrom(get);
  EXPECT_EQ(e.httpsProxy, "http://upper:1");
  EXPECT_EQ(e.noProxy, "x");
  env.erase("HTTPS_PROXY");
  EXPECT_EQ(ProxyEnvFrom(get).httpsProxy, "http://lower:1");
  env = {{"http_proxy", "http://p:1"}, {"grpc_proxy", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}};
  EXPECT_EQ(ProxyEnvFrom(get).httpsProxy, "");
}

}  // namespace
}  // namespace net
