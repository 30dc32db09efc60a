#include "rpc/echo.h"

#include <gtest/gtest.h>

TEST(Echo, WrapsAndEscapesSingleQuotes) {
  struct {
    std::string line, want;
  } cases[] = {
      {"", "echo ''"},
      {"x", "echo 'x'"},
      {"it's", "echo 'it'\\''s'"},
      {"''", "echo ''\\'''\\'''"},
      {"a\rb \"$HOME\" `x` \\", "echo 'a\rb \"$HOME\" `x` \\'"},
      {std::string("\xe9\xff", 2), std::string("echo '\xe9\xff'", 9)},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc::EchoCommand(c.line), c.want) << c.line;
}
