#include "config/when.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace config {
namespace {

constexpr int64_t kSecond = 1000000000;

// Sets the local zone for one test, then puts the process's back.
class InZone {
 public:
  explicit InZone(const char* tz) {
    if (const char* was = getenv("TZ")) was_ = was;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~InZone() {
    if (was_) {
      setenv("TZ", was_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> was_;
};

TEST(ParseWhenTest, TimesDatesAndDurationsAgo) {
  // 2024-05-01T23:06:40Z; 2024-05-02T04:36:40 at +05:30.
  constexpr int64_t kNow = int64_t{1714604800} * kSecond;
  constexpr int64_t kNoon = int64_t{1714564800} * kSecond;  // 2024-05-01T12:00:00Z
  InZone zone("XST-5:30");                                  // UTC+05:30, a POSIX rule: no zone files needed
  struct Case {
    std::string text;
    std::optional<int64_t> ns;
  };
  const Case cases[] = {
      // RFC 3339 as list, list -json and list -local print it, and more.
      {"2024-05-01T12:00:00Z", kNoon},
      {"2024-05-01T12:00:00.937Z", kNoon + 937000000},
      {"2024-05-01T12:00:00.123456789Z", kNoon + 123456789},
      {"2024-05-01T12:00:00.1234567891Z", kNoon + 123456789},
      {"2024-05-01T17:30:00.500+05:30", kNoon + 500000000},
      {"2024-05-01T07:00:00-05:00", kNoon},
      {"2024-05-01t12:00:00z", kNoon},
      {"2024-05-01 12:00:00Z", kNoon},
      {"1970-01-01T00:00:01Z", kSecond},
      // Without a zone: local.
      {"2024-05-01T17:30:00", kNoon},
      {"2024-05-01 17:30", kNoon},
      {"2024-05-01 17:30:00.25", kNoon + 250000000},
      {"2024-05-01", kNoon - (12 * 3600 + 5 * 3600 + 1800) * kSecond},
      {"today", int64_t{1714588200} * kSecond},  // 2024-05-02T00:00:00+05:30
      {"yesterday", int64_t{1714501800} * kSecond},
      {"90m", kNow - 5400 * kSecond},
      {"1d12h", kNow - 129600 * kSecond},
      {"2024-02-29", int64_t{1709145000} * kSecond},
      // None of them.
      {"", std::nullopt},
      {"Today", std::nullopt},
      {"10", std::nullopt},  // neither a duration nor a date
      {"0s", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-05-01T24:00", std::nullopt},
      {"2024-05-01T12", std::nullopt},
      {"2024-05-01T12:00:00.", std::nullopt},
      {"2024-05-01T12:00:00+0530", std::nullopt},
      {"2024-05-01T12:00:00Z ", std::nullopt},
      {"2024-05-01x", std::nullopt},
      {"2024-5-01", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},  // past what nanoseconds hold
      {std::string("2024-05-01\0x", 12), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseWhen(c.text, kNow), c.ns) << c.text;
}

TEST(ParseWhenTest, MidnightOnADayThatChangesTheClock) {
  // Central Europe: clocks go forward at 02:00 on 2024-03-31.
  InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  constexpr int64_t kEvening = int64_t{1711911600} * kSecond;                         // 2024-03-31T21:00:00+02:00
  EXPECT_EQ(ParseWhen("today", kEvening), int64_t{1711839600} * kSecond);             // 00:00+01:00
  EXPECT_EQ(ParseWhen("2024-03-31 12:00", kEvening), int64_t{1711879200} * kSecond);  // 12:00+02:00
}

}  // namespace
}  // namespace config
