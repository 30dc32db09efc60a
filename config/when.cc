#include "config/when.h"

#include <time.h>

#include "config/duration.h"

namespace config {

namespace {

constexpr int64_t kSecond = 1000000000;

// Reads exactly `n` digits at `*p`, moving past them.
std::optional<int> digits(std::string_view s, size_t* p, size_t n) {
  if (*p + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[*p + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  *p += n;
  return v;
}

bool take(std::string_view s, size_t* p, char c) {
  if (*p >= s.size() || s[*p] != c) return false;
  ++*p;
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// Seconds to nanoseconds, nothing past what int64_t holds (the years
// 1678 to 2261).
std::optional<int64_t> toNs(int64_t secs, int64_t frac) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, kSecond, &ns) || __builtin_add_overflow(ns, frac, &ns)) return std::nullopt;
  return ns;
}

// The local midnight starting the day `daysBack` days before the one that
// holds nowNs. mktime finds the offset of that very moment, so a day that
// begins a change of daylight saving time is still right.
std::optional<int64_t> localMidnight(int64_t nowNs, int daysBack) {
  time_t now = static_cast<time_t>(nowNs / kSecond);
  struct tm tm {};
  localtime_r(&now, &tm);
  tm.tm_mday -= daysBack;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return toNs(mktime(&tm), 0);
}

// "YYYY-MM-DD[(T| )HH:MM[:SS[.F...]]][Z|+HH:MM|-HH:MM]"; without a zone
// the time is local.
std::optional<int64_t> dateTime(std::string_view s) {
  size_t p = 0;
  struct tm tm {};
  auto year = digits(s, &p, 4);
  if (!year || !take(s, &p, '-')) return std::nullopt;
  auto month = digits(s, &p, 2);
  if (!month || *month < 1 || *month > 12 || !take(s, &p, '-')) return std::nullopt;
  auto day = digits(s, &p, 2);
  if (!day || *day < 1 || *day > daysIn(*year, *month)) return std::nullopt;
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  int64_t frac = 0;
  if (p < s.size()) {
    // RFC 3339 allows "t" and a space for the "T".
    if (!take(s, &p, 'T') && !take(s, &p, 't') && !take(s, &p, ' ')) return std::nullopt;
    auto hour = digits(s, &p, 2);
    if (!hour || *hour > 23 || !take(s, &p, ':')) return std::nullopt;
    auto minute = digits(s, &p, 2);
    if (!minute || *minute > 59) return std::nullopt;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    if (take(s, &p, ':')) {
      auto second = digits(s, &p, 2);
      if (!second || *second > 60) return std::nullopt;  // 60: a leap second
      tm.tm_sec = *second;
      if (take(s, &p, '.')) {
        // Digits past nanoseconds are read and dropped.
        size_t first = p;
        int64_t scale = kSecond / 10;
        for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; p++, scale /= 10) frac += (s[p] - '0') * scale;
        if (p == first) return std::nullopt;
      }
    }
  }
  if (p == s.size()) {
    tm.tm_isdst = -1;
    return toNs(mktime(&tm), frac);
  }
  int64_t offset = 0;
  if (!take(s, &p, 'Z') && !take(s, &p, 'z')) {
    int sign = take(s, &p, '+') ? 1 : take(s, &p, '-') ? -1 : 0;
    if (!sign) return std::nullopt;
    auto oh = digits(s, &p, 2);
    if (!oh || *oh > 23 || !take(s, &p, ':')) return std::nullopt;
    auto om = digits(s, &p, 2);
    if (!om || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  }
  if (p != s.size()) return std::nullopt;
  return toNs(static_cast<int64_t>(timegm(&tm)) - offset, frac);
}

}  // namespace

std::optional<int64_t> ParseWhen(std::string_view text, int64_t nowNs) {
  if (auto ago = ParseDuration(text)) return nowNs - *ago;
  if (text == "today") return localMidnight(nowNs, 0);
  if (text == "yesterday") return localMidnight(nowNs, 1);
  return dateTime(text);
}

}  // namespace config
