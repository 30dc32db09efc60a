#include "rpc/echo.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "text/utf8.h"

TEST(Echo, WrapsAndEscapesSingleQuotes) {
  struct {
    std::string line, want;
  } cases[] = {
      {"", "echo ''"},
      {"x", "echo 'x'"},
      {"it's", "echo 'it'\\''s'"},
      {"''", "echo ''\\'''\\'''"},
      {"a\rb \"$HOME\" `x` \\", "echo 'a\rb \"$HOME\" `x` \\'"},
      {"caf\xc3\xa9 \x1b[0m\t", "echo 'caf\xc3\xa9 \x1b[0m\t'"},
      // Not UTF-8: the escaped form, every byte that is not printable
      // UTF-8 as \xNN, and the backslash and quote escaped.
      {"caf\xe9", "echo $'caf\\xe9'"},
      {std::string("\xe9\xff", 2), "echo $'\\xe9\\xff'"},
      {"it's \\ \xc3", "echo $'it\\'s \\\\ \\xc3'"},
      {"\xff\t\x1b\r\x7f \xc3\xa9\xc2\x85\xe2\x82\xac",
       "echo $'\\xff\\x09\\x1b\\x0d\\x7f \xc3\xa9\\xc2\\x85\xe2\x82\xac'"},
      {std::string("\0\xfe", 2), "echo $'\\x00\\xfe'"},
      {"\xed\xa0\x80", "echo $'\\xed\\xa0\\x80'"},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc::EchoCommand(c.line), c.want) << c.line;
}

TEST(ParseEcho, InvertsTheEchoForm) {
  struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"echo ''", ""},
      {"echo 'x'", "x"},
      {"echo 'it'\\''s'", "it's"},
      {"echo ''\\'''\\'''", "''"},
      {"echo ''\\'''", "'"},
      {"echo 'a\rb \"$HOME\" `x` \\'", "a\rb \"$HOME\" `x` \\"},
      {"echo '\\'", "\\"},
      {std::string("echo '\0'", 8), std::string("\0", 1)},
      {"echo $'caf\\xe9'", "caf\xe9"},
      {"echo $'\\xe9\\xff'", std::string("\xe9\xff", 2)},
      {"echo $'it\\'s \\\\ \\xc3'", "it's \\ \xc3"},
      {"echo $'\\xff\\x09 \xc3\xa9'", "\xff\t \xc3\xa9"},
      // Invalid UTF-8 in the plain form: that line travels escaped.
      {std::string("echo '\xe9\0'", 9), std::nullopt},
      // The escaped form of a line that is UTF-8, or escaped otherwise than
      // the one way the client escapes it.
      {"echo $'x'", std::nullopt},
      {"echo $'caf\xc3\xa9'", std::nullopt},
      {"echo $'\\xe9\\x41'", std::nullopt},
      {"echo $'\\xE9'", std::nullopt},
      {"echo $'\\351'", std::nullopt},
      {"echo $'\\u00e9\\xff'", std::nullopt},
      {"echo $'\\n\\xff'", std::nullopt},
      {"echo $'\\xff\t'", std::nullopt},
      {"echo $'\\xff''", std::nullopt},
      {"echo $'\\xff\\'", std::nullopt},
      {"echo $'\\xf'", std::nullopt},
      {"echo $'\\xff", std::nullopt},
      {"echo $'", std::nullopt},
      {"echo $''", std::nullopt},
      // Not the form: refused rather than guessed at.
      {"", std::nullopt},
      {"echo", std::nullopt},
      {"echo '", std::nullopt},
      {"echo x", std::nullopt},
      {"echo \"x\"", std::nullopt},
      {"echo  'x'", std::nullopt},
      {"Echo 'x'", std::nullopt},
      {" echo 'x'", std::nullopt},
      {"echo 'x' ", std::nullopt},
      {"echo 'x'\n", std::nullopt},
      {"echo 'x''y'", std::nullopt},
      {"echo 'it's'", std::nullopt},
      {"echo 'a'\\'", std::nullopt},
      {"echo 'a'\\''", std::nullopt},
      {"echo 'a'\\'''", "a'"},
      {"echo 'a'\"'\"'b'", std::nullopt},
      {"echo 'x'; rm -rf /", std::nullopt},
      {"printf '%s\\n' 'x'", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rpc::ParseEchoCommand(c.text), c.want) << c.text;
    // The collector's path, for text a decoder has already found valid.
    if (text::ValidUtf8(c.text)) {
      std::string line = "stale";
      EXPECT_EQ(rpc::ParseEchoCommandOfUtf8(c.text, &line), c.want.has_value()) << c.text;
      if (c.want) {
        EXPECT_EQ(line, *c.want) << c.text;
      }
    }
  }
}

namespace {

// Random bytes drawn mostly from the characters that matter to the form, so
// quotes, backslashes and quote-escape look-alikes come up often.
std::string RandomBytes(std::mt19937& rng, size_t max_len) {
  static constexpr char kInteresting[] = {'\'', '\\', ' ', 'e', 'c',    'h',    'o',    '"',   '\n',
                                          '\r', '\0', '$', 'x', '\xc3', '\xa9', '\xe9', '\xff'};
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::uniform_int_distribution<int> pick(0, 3), interesting(0, sizeof kInteresting - 1), byte(0, 255);
  std::string s(len(rng), '\0');
  for (char& c : s) c = pick(rng) ? kInteresting[interesting(rng)] : static_cast<char>(byte(rng));
  return s;
}

}  // namespace

TEST(ParseEcho, RoundTripsRandomLines) {
  std::mt19937 rng(20240501);
  for (int i = 0; i < 20000; i++) {
    std::string line = RandomBytes(rng, 40);
    auto back = rpc::ParseEchoCommand(rpc::EchoCommand(line));
    ASSERT_TRUE(back.has_value()) << testing::PrintToString(line);
    ASSERT_EQ(*back, line);
  }
}

TEST(ParseEcho, RoundTripsRandomBytes) {
  // Any bytes at all, most of them not UTF-8: the escaped form is valid
  // UTF-8 and holds no control character, and it reads back exactly.
  std::mt19937 rng(20240917);
  std::uniform_int_distribution<size_t> len(0, 64);
  std::uniform_int_distribution<int> byte(0, 255);
  int escaped = 0;
  for (int i = 0; i < 20000; i++) {
    std::string line(len(rng), '\0');
    for (char& c : line) c = static_cast<char>(byte(rng));
    const std::string text = rpc::EchoCommand(line);
    ASSERT_TRUE(text::ValidUtf8(text)) << testing::PrintToString(line);
    if (text.starts_with("echo $'")) {
      ++escaped;
      for (char c : text) ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << text;
    }
    auto back = rpc::ParseEchoCommand(text);
    ASSERT_TRUE(back.has_value()) << testing::PrintToString(line);
    ASSERT_EQ(*back, line);
  }
  EXPECT_GT(escaped, 10000);
}

TEST(ParseEcho, AcceptsOnlyExactEchoForms) {
  // Any text it accepts must be exactly the echo form of what it returns:
  // mutate real echo forms (and try plain noise) and check both directions.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> op(0, 2);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 20000; i++) {
    std::string text = rpc::EchoCommand(RandomBytes(rng, 12));
    std::uniform_int_distribution<size_t> at(0, text.size());
    std::string noise = RandomBytes(rng, 3);
    size_t pos = at(rng);
    switch (op(rng)) {
      case 0: text.insert(pos, noise); break;
      case 1: text.erase(pos, noise.size()); break;
      default: text = (i % 2 ? "echo '" : "echo $'") + RandomBytes(rng, 12); break;
    }
    auto line = rpc::ParseEchoCommand(text);
    if (line) {
      ASSERT_EQ(rpc::EchoCommand(*line), text) << testing::PrintToString(text);
      accepted++;
    } else {
      refused++;
    }
  }
  // Both outcomes must actually have been exercised.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}
