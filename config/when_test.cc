#include "config/when.h"

#include <gtest/gtest.h>

#include <string>

namespace config {
namespace {

TEST(ParseWhenTest, TimesDatesAndDurationsAgo) {
  constexpr int64_t kSecond = 1000000000;
  constexpr int64_t kNow = int64_t{1714600000} * kSecond;
  struct Case {
    std::string text;
    std::optional<int64_t> ns;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", int64_t{1714564800} * kSecond},
      {"2024-05-01", int64_t{1714521600} * kSecond},
      {"1970-01-01T00:00:01Z", kSecond},
      {"90m", kNow - 5400 * kSecond},
      {"1d12h", kNow - 129600 * kSecond},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"10", std::nullopt},  // neither a duration nor a date
      {"0s", std::nullopt},
      {"2024-05-01T12:00:00", std::nullopt},  // UTC only
      {"2024-05-01T12:00:00+02:00", std::nullopt},
      {"2024-05-01x", std::nullopt},
      {std::string("2024-05-01\0x", 12), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseWhen(c.text, kNow), c.ns) << c.text;
}

}  // namespace
}  // namespace config
