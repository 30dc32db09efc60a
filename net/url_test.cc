#include "net/url.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(ParseUrlTest, Parts) {
  sys::Result<Url> u = ParseUrl("HTTP://us%65r:p%40ss@proxy.local:3128/a%2Fb?q=1#fr%20ag");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->user.value_or("-"), "user");
  EXPECT_EQ(u->password.value_or("-"), "p@ss");
  EXPECT_EQ(u->host, "proxy.local:3128");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->rawQuery, "q=1");
  EXPECT_EQ(u->fragment, "fr ag");
  EXPECT_EQ(Endpoint(*u), "a/b");
}

TEST(ParseUrlTest, OpaqueIsNotDecoded) {
  sys::Result<Url> u = ParseUrl("unix:a%20b");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->opaque, "a%20b");
  EXPECT_EQ(Endpoint(*u), "a%20b");
}

TEST(ParseUrlTest, UserWithoutPassword) {
  sys::Result<Url> u = ParseUrl("http://user@h:1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->user.value_or("-"), "user");
  EXPECT_FALSE(u->password.has_value());
}

TEST(ParseUrlTest, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://[::1/", "missing ']' in host"},
      {"http://h:x/", "invalid port \":x\" after host"},
      {"http://h%41/", "invalid URL escape \"%41\""},
      {"http://u^@h/", "invalid userinfo"},
      {":1", "missing protocol scheme"},
      {"a:b\x7f", "invalid control character in URL"},
      {"1.2.3.4:5", "first path segment in URL cannot contain colon"},
  };
  for (const auto& [text, reason] : cases) {
    sys::Result<Url> u = ParseUrl(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error().message(), reason) << text;
  }
}

}  // namespace
}  // namespace net
