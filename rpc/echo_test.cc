#include "rpc/echo.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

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
      {std::string("echo '\xe9\0'", 9), std::string("\xe9\0", 2)},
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
  for (const auto& c : cases) EXPECT_EQ(rpc::ParseEchoCommand(c.text), c.want) << c.text;
}

namespace {

// Random bytes drawn mostly from the characters that matter to the form, so
// quotes, backslashes and quote-escape look-alikes come up often.
std::string RandomBytes(std::mt19937& rng, size_t max_len) {
  static constexpr char kInteresting[] = {'\'', '\\', ' ', 'e', 'c', 'h', 'o', '"', '\n', '\r', '\0'};
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::uniform_int_distribution<int> pick(0, 3), interesting(0, sizeof kInteresting - 1),
      byte(0, 255);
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
      default: text = "echo '" + RandomBytes(rng, 12); break;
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
