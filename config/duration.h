// Durations as flags take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace config {

// "90s", "15m", "12h", "30d", "1w", or a combination such as "1h30m"; the
// nanoseconds, or nothing for text that is not a positive duration.
std::optional<int64_t> ParseDuration(std::string_view text);

}  // namespace config
