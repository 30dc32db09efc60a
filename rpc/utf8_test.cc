#include "rpc/utf8.h"

#include <gtest/gtest.h>

TEST(ValidUtf8, Table) {
  struct {
    std::string s;
    bool want;
  } cases[] = {
      {"", true},
      {"plain ascii \t\x7f", true},
      {std::string("\0", 1), true},
      {"\xc3\xa9", true},                // e acute
      {"\xc2\x85", true},                // U+0085
      {"\xe2\x82\xac", true},            // euro sign
      {"\xf0\x9f\x98\x80", true},        // U+1F600
      {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF
      {"\xef\xbf\xbf", true},            // U+FFFF
      {"\xe9", false},                   // Latin-1 e acute
      {"\xc3", false},                   // truncated
      {"\xe2\x82", false},               // truncated
      {"\x80", false},                   // lone continuation
      {"\xc0\xaf", false},               // overlong '/'
      {"\xc1\xbf", false},               // overlong
      {"\xe0\x80\xaf", false},           // overlong
      {"\xe0\x9f\xbf", false},           // overlong (below U+0800)
      {"\xf0\x80\x80\xaf", false},       // overlong
      {"\xf0\x8f\xbf\xbf", false},       // overlong (below U+10000)
      {"\xed\xa0\x80", false},           // surrogate U+D800
      {"\xed\xbf\xbf", false},           // surrogate U+DFFF
      {"\xed\x9f\xbf", true},            // U+D7FF
      {"\xf4\x90\x80\x80", false},       // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xfe", false},
      {"a\xc3\xa9" "b\xe9", false},      // bad byte after good text
      {"\xc3\xa9\xc3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc::ValidUtf8(c.s), c.want) << testing::PrintToString(c.s);
}
