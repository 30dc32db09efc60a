#include "text/escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/utf8.h"

TEST(EscapeControls, Cases) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text, caf\xc3\xa9 \xe2\x82\xac \\ \"q\" 'x'", "plain text, caf\xc3\xa9 \xe2\x82\xac \\ \"q\" 'x'"},
      {"evil \x1b[2J\r\nResp: x", "evil \\x1b[2J\\x0d\\x0aResp: x"},
      {std::string("a\0b\tc\x7f", 6), "a\\x00b\\x09c\\x7f"},
      {"\xc2\x9b" "31m \xc2\x85", "\\u009b31m \\u0085"},
      {"\x9b\xe9\xc3", "\\x9b\\xe9\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::EscapeControls(c.in), c.want) << c.in;
}

TEST(EscapeControls, AnyBytesGiveOneLineOfValidUtf8WithoutControls) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 40);
  for (int i = 0; i < 20000; ++i) {
    std::string in(static_cast<size_t>(len(rng)), '\0');
    for (char& c : in) c = static_cast<char>(byte(rng));
    const std::string out = text::EscapeControls(in);
    ASSERT_TRUE(text::ValidUtf8(out));
    for (size_t k = 0; k < out.size();) {
      char32_t c = 0;
      const size_t n = text::DecodeUtf8(out, k, &c);
      ASSERT_TRUE(c >= 0x20 && c != 0x7f && !(c >= 0x80 && c <= 0x9f)) << testing::PrintToString(in);
      k += n;
    }
  }
}
