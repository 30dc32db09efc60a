/*
 * Formats epoch times as UTC text, in whole seconds or with nine decimals.
 */
#include "text/rfc3339.h"

#include <cstdio>
#include <ctime>

namespace text {

std::string Rfc3339(uint64_t unixSeconds) {
  constexpr uint64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  if (unixSeconds > kLast) return "@" + std::to_string(unixSeconds);
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Rfc3339Nano(int64_t ns) {
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before the epoch leave a negative remainder and must
  // borrow a second: -1 ns becomes secs -1 and frac 999999999.
  if (frac < 0) {
    secs -= 1;
    frac += 1000000000;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(buf + n, sizeof buf - n, ".%09ldZ", frac);
  return buf;
}

}  // namespace text
