#include "text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, Table) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"'single'`", R"("'single'`")"},
      // Printable non-ASCII stays as it is.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600, a symbol
      {"\xcc\x81", "\"\xcc\x81\""},                  // U+0301, a mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself, well formed
      // Characters that are not printable.
      {"\xc2\x85", R"("\u0085")"},              // NEL, a C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xe2\x80\xa9", R"("\u2029")"},          // paragraph separator
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned
      {"\xf0\x9f\xab\xbf", R"("\U0001faff")"},  // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag, a format char
      // Bytes outside valid UTF-8 are escaped one by one.
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},                             // cut off at the end
      {"\xe2\x82z\xe2\x82\xac", "\"\\xe2\\x82z\xe2\x82\xac\""},  // cut off, then a valid euro
      {"\xc3", R"("\xc3")"},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace text
