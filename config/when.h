// Moments as -since and -until (and the web view's forms) take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace config {

// An RFC 3339 time in UTC ("2024-05-01T12:00:00Z"), a date (its midnight
// UTC) or a duration ago ("90m", "2d", as ParseDuration reads it) counted
// back from nowNs; nanoseconds since the epoch, or nothing for text that is
// none of them.
std::optional<int64_t> ParseWhen(std::string_view text, int64_t nowNs);

}  // namespace config
