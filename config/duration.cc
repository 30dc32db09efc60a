/*
 * Adds up number-and-unit pairs from left to right, so "1h30m" is 3600 + 1800 seconds in
 * nanoseconds; units may repeat or come in any order.
 */
#include "config/duration.h"

#include <charconv>
#include <cstdint>

namespace config {

std::optional<int64_t> ParseDuration(std::string_view text) {
  constexpr int64_t kSecond = 1000000000;
  if (text.empty()) return std::nullopt;
  int64_t total = 0;
  while (!text.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end == text.data() + text.size() || n < 0) return std::nullopt;
    int64_t unit = 0;
    switch (*end) {
      case 's': unit = kSecond; break;
      case 'm': unit = 60 * kSecond; break;
      case 'h': unit = 3600 * kSecond; break;
      case 'd': unit = 86400 * kSecond; break;
      case 'w': unit = 7 * 86400 * kSecond; break;
      default: return std::nullopt;
    }
    // Dividing first avoids the overflow it tests for: n * unit is then at most what total leaves
    // below INT64_MAX.
    if (n > (INT64_MAX - total) / unit) return std::nullopt;
    total += n * unit;
    text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  }
  if (total == 0) return std::nullopt;
  return total;
}

}  // namespace config
