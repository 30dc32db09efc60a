#include "text/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace text {
namespace {

// The textbook encoding of a code point, surrogates included, to hold the
// decoder against.
std::string encode(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(Utf8, EveryCodePointRoundTripsAndSurrogatesAreRefused) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const std::string s = encode(c);
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    char32_t got = 0xFFFFFFFF;
    ASSERT_EQ(DecodeUtf8(s, 0, &got), surrogate ? 0 : s.size()) << std::hex << static_cast<uint32_t>(c);
    if (!surrogate) {
      ASSERT_EQ(got, c);
    }
    ASSERT_EQ(ValidUtf8(s), !surrogate);
    // Every proper prefix of a multi-byte sequence is cut off, not a character.
    for (size_t k = 1; k < s.size(); ++k) ASSERT_EQ(Utf8SequenceLength(s.substr(0, k), 0), 0u);
  }
}

TEST(Utf8, ValidUtf8Table) {
  struct {
    std::string s;
    bool want;
  } cases[] = {
      {"", true},
      {"plain ascii \t\x7f", true},
      {std::string("\0", 1), true},
      {"\xc3\xa9", true},           // e acute
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xef\xbf\xbf", true},       // U+FFFF
      {"\xed\x9f\xbf", true},       // U+D7FF, just below the surrogates
      {"\xe9", false},              // Latin-1 e acute
      {"\xc3", false},              // cut off
      {"\xe2\x82", false},          // cut off
      {"\x80", false},              // lone continuation
      {"\xc0\xaf", false},          // overlong '/'
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xe0\x9f\xbf", false},      // overlong (below U+0800)
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xf0\x8f\xbf\xbf", false},  // overlong (below U+10000)
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xed\xbf\xbf", false},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},  // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xfe", false},
      {"\xe2\x28\xa1", false},  // second byte not a continuation
      {"\xe2\x82\x28", false},  // third byte not a continuation
      {"a\xc3\xa9"
       "b\xe9",
       false},  // bad byte after good text
      {"\xc3\xa9\xc3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.s), c.want) << testing::PrintToString(c.s);
}

// The word-at-a-time ASCII path must see a bad byte wherever it stands, and
// stop neither early nor late around it.
TEST(Utf8, ValidUtf8AgreesWithStepwiseDecodingAtEveryOffset) {
  auto stepwise = [](std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      size_t n = Utf8SequenceLength(s, i);
      if (n == 0) return false;
      i += n;
    }
    return true;
  };
  const std::string inserts[] = {"\xe9", "\xc3\xa9", "\xe2\x82\xac", "\xe2\x82", "\xf0\x9f\x98\x80", "\x80"};
  for (size_t len = 0; len < 40; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (const std::string& ins : inserts) {
        std::string s = std::string(at, 'a') + ins + std::string(len - at, 'b');
        ASSERT_EQ(ValidUtf8(s), stepwise(s)) << testing::PrintToString(s);
      }
    }
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255), ascii(0, 127), pick(0, 9);
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 48, '\0');
    for (char& ch : s) ch = static_cast<char>(pick(rng) == 0 ? byte(rng) : ascii(rng));
    ASSERT_EQ(ValidUtf8(s), stepwise(s)) << testing::PrintToString(s);
  }
}

TEST(Utf8, SequenceLengthPastTheEnd) {
  EXPECT_EQ(Utf8SequenceLength("", 0), 0u);
  EXPECT_EQ(Utf8SequenceLength("ab", 2), 0u);
  EXPECT_EQ(Utf8SequenceLength("a\xc3\xa9", 1), 2u);
  EXPECT_EQ(Utf8SequenceLength("a\xc3\xa9", 2), 0u);  // a continuation byte opens nothing
}

TEST(Utf8Cut, Boundaries) {
  struct {
    std::string bytes;
    size_t limit, want;
  } cases[] = {
      {"abcd", 2, 2},
      {"abcd", 0, 0},
      {"a\xc3\xa9z", 2, 1},            // inside é
      {"a\xc3\xa9z", 3, 3},            // after é
      {"a\xe2\x82\xacz", 2, 1},        // inside €
      {"a\xe2\x82\xacz", 3, 1},        // inside €
      {"a\xe2\x82", 2, 1},             // € cut short by the end of the bytes held
      {"a\xe2\x28z", 2, 2},            // broken after its lead byte
      {"a\xc0\xafz", 2, 2},            // overlong form: not a character
      {"a\xed\xa0\x80z", 2, 2},        // surrogate: not a character
      {"\x80\x80\x80\x80\x80", 4, 4},  // continuation bytes alone
      {"\xc3\xa9", 1, 0},              // a character at the very start
      {"a\xf0\x9f\x98\x80z", 4, 1},    // inside an emoji
      {"a\xf0\x9f\x98\x80z", 5, 5},    // right after it
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utf8Cut(c.bytes, c.limit), c.want) << testing::PrintToString(c.bytes) << " " << c.limit;
}

}  // namespace
}  // namespace text
