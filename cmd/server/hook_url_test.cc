/*
 * Pins down which link base comes out of each mix of configured address, scheme, listening address
 * and host names, and which addresses pass as usable. The first test is a table whose rows run
 * through one loop; the second lists accepted and refused strings.
 */
#include "cmd/server/hook_url.h"

#include <gtest/gtest.h>

namespace {

using collector::HookUrlBase;

TEST(HookUrl, TheLinkTheWebViewIsReachedBy) {
  // A port is dropped only when it belongs to the scheme: 80 disappears under http but stays under
  // https.
  struct Case {
    std::string url, scheme, address;
    std::vector<std::string> hosts;
    std::string want;
  } cases[] = {
      {"", "http", "127.0.0.1:37925", {}, "http://127.0.0.1:37925"},
      {"", "https", "127.0.0.1:37925", {"logs.example.com"}, "https://logs.example.com:37925"},
      {"", "https", "0.0.0.0:443", {"logs.example.com"}, "https://logs.example.com"},
      {"", "http", "[::1]:80", {}, "http://[::1]"},
      {"", "https", "[::1]:80", {}, "https://[::1]:80"},
      // Nothing to tell which name the reader uses: no link.
      {"", "https", "0.0.0.0:443", {}, ""},
      {"", "https", "[::]:8443", {}, ""},
      {"", "https", "10.0.0.5:443", {"a.example.com", "b.example.com"}, ""},
      {"", "https", "10.0.0.5:443", {"a.example.com,b.example.com"}, ""},
      // Set by hand, it wins, whatever the web view is.
      {"https://logs.example.com/collector/", "http", "127.0.0.1:1", {"x"}, "https://logs.example.com/collector"},
  };
  for (const Case& c : cases) EXPECT_EQ(HookUrlBase(c.url, c.scheme, c.address, c.hosts), c.want) << c.address;
}

TEST(HookUrl, WhatAnHttpUrlMustBe) {
  for (const char* good : {"http://h", "https://logs.example.com:8443/x"}) EXPECT_TRUE(collector::ValidHttpUrl(good));
  for (const char* bad : {"", "logs.example.com", "ftp://h", "https://", "https:///x", "http://a b"})
    EXPECT_FALSE(collector::ValidHttpUrl(bad)) << bad;
}

}  // namespace
