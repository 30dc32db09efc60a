#include "config/when.h"

#include <time.h>

#include <string>

#include "config/duration.h"

namespace config {

std::optional<int64_t> ParseWhen(std::string_view text, int64_t nowNs) {
  if (auto ago = ParseDuration(text)) return nowNs - *ago;
  // strptime stops at a NUL: the whole text must have been read, one that
  // holds a NUL (from a web form) included.
  const std::string s(text);
  const char* whole = s.c_str() + s.size();
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end != whole) {
    tm = {};
    end = strptime(s.c_str(), "%Y-%m-%d", &tm);
    if (end != whole) return std::nullopt;
  }
  return static_cast<int64_t>(timegm(&tm)) * 1000000000;
}

}  // namespace config
