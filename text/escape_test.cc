/*
 * Pins the exact output of the escaping functions with tables of input and expected text, and runs
 * EscapeControls over random bytes to check what must hold for its results in general. Non-ASCII
 * inputs are written as hex escapes, so that the bytes, valid or broken, can be read in the
 * source.
 */
#include "text/escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/utf8.h"

// The literals need care: the one with a NUL passes its length, 6, or it would end at the NUL, and
// "\xc2\x9b" is split from "31m" because the hex escape would otherwise take in the digits 3 and
// 1.
TEST(EscapeControls, Cases) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text, caf\xc3\xa9 \xe2\x82\xac \\ \"q\" 'x'", "plain text, caf\xc3\xa9 \xe2\x82\xac \\ \"q\" 'x'"},
      {"evil \x1b[2J\r\nResp: x", "evil \\x1b[2J\\x0d\\x0aResp: x"},
      {std::string("a\0b\tc\x7f", 6), "a\\x00b\\x09c\\x7f"},
      {"\xc2\x9b"
       "31m \xc2\x85",
       "\\u009b31m \\u0085"},
      {"\x9b\xe9\xc3", "\\x9b\\xe9\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::EscapeControls(c.in), c.want) << c.in;
}

TEST(EscapeControls, AnyBytesGiveOneLineOfValidUtf8WithoutControls) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 40);
  for (int i = 0; i < 20000; ++i) {
    std::string in(static_cast<size_t>(len(rng)), '\0');
    for (char& c : in) c = static_cast<char>(byte(rng));
    const std::string out = text::EscapeControls(in);
    ASSERT_TRUE(text::ValidUtf8(out));
    for (size_t k = 0; k < out.size();) {
      // c starts at 0, so a decode that fails and leaves it alone trips the check below instead of
      // looping with n at 0.
      char32_t c = 0;
      const size_t n = text::DecodeUtf8(out, k, &c);
      ASSERT_TRUE(c >= 0x20 && c != 0x7f && !(c >= 0x80 && c <= 0x9f)) << testing::PrintToString(in);
      k += n;
    }
  }
}

namespace {

// U+202E RIGHT-TO-LEFT OVERRIDE, U+2066 LEFT-TO-RIGHT ISOLATE, U+0085 NEXT LINE.
const std::string kRlo = "\xe2\x80\xae", kLri = "\xe2\x81\xa6", kNel = "\xc2\x85";

// Broken input is escaped byte by byte: the surrogate form ed a0 80 gives three \x escapes, and
// the cut-off e2 82 gives two.
TEST(Escape, PrintableShowsEveryControlAndReadsBack) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain text, it's \"fine\" \t tab", "plain text, it's \"fine\" \t tab"},
      // A backslash is doubled, so text holding \x1b is told apart from ESC.
      {"c:\\x1b", "c:\\\\x1b"},
      {"\x1b", "\\x1b"},
      {"\\", "\\\\"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"a\nb\rc", "a\\nb\\rc"},
      {"bell\x07 esc\x1b del\x7f", "bell\\x07 esc\\x1b del\\x7f"},
      {"\xc2\x80\xc2\x9f\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80", "\\u0080\\u009f\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"evil" + kRlo + "txt.exe", "evil\\u202etxt.exe"},
      {"\xe2\x80\xaa\xe2\x80\xad" + kLri + "\xe2\x81\xa9", "\\u202a\\u202d\\u2066\\u2069"},
      // Neighbours of the bidirectional controls show as they are.
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"bad \xe9 \xc0\xaf \xed\xa0\x80 \xe2\x82", "bad \\xe9 \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Printable(c.in), c.want) << c.in;
}

TEST(Escape, JsonEscapesWhatWouldActOnADisplay) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\x01\x1b\x7f", "\"\\n\\r\\t\\u0001\\u001b\\u007f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {kNel + "\xc2\x9f\xc2\xa0", "\"\\u0085\\u009f\xc2\xa0\""},
      {"a" + kRlo + "b" + kLri, "\"a\\u202eb\\u2066\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 are told apart from the characters of the
      // same number ("\u00e9" is a real é).
      {"bad\xe9!", "\"bad\\udce9!\""},
      {"\xc3\xa9\xe9\xff\x80", "\"\xc3\xa9\\udce9\\udcff\\udc80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::JsonString(c.in), c.want) << c.in;
}

TEST(Escape, HtmlEscapesMarkupAndControls) {
  struct {
    std::string in, want;
  } cases[] = {
      {"<img src=x onerror=\"a('b')\">&", "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;"},
      {"\x1b[2J\r\n" + kNel + kRlo + "\xff", "\\x1b[2J\\r\\n\\u0085\\u202e\\xff"},
      {"caf\xc3\xa9 \t ok", "caf\xc3\xa9 \t ok"},
      // Backslashes stay: text already in Printable form shows unchanged.
      {"c:\\x1b", "c:\\x1b"},
      {text::Printable("c:\\x1b<" + kRlo), "c:\\\\x1b&lt;\\u202e"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Html(c.in), c.want) << c.in;
}

TEST(Escape, QuoteAndToken) {
  EXPECT_EQ(text::QuoteAscii(""), "\"\"");
  // Eleven bytes: nine get escaped, then the space and the apostrophe stay.
  EXPECT_EQ(text::QuoteAscii(std::string("\t\n\r\"\\\x01\x7f\xc3\xa9 '", 11)),
            "\"\\t\\n\\r\\\"\\\\\\x01\\x7f\\xc3\\xa9 '\"");
  EXPECT_EQ(text::Token("web01.example-1_a"), "web01.example-1_a");
  EXPECT_EQ(text::Token(""), "\"\"");
  EXPECT_EQ(text::Token("==="), "\"===\"");
  EXPECT_EQ(text::Token("a" + kRlo), "\"a\\xe2\\x80\\xae\"");
}

}  // namespace
