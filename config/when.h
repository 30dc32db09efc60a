// Moments as -since and -until (and the web view's forms) take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace config {

// Nanoseconds since the epoch, or nothing for text that is none of:
//   - RFC 3339, with or without fractions, "Z" or an offset
//     ("2024-05-01T12:00:00.937Z", "2024-05-01T17:30:00+05:30"): every time
//     the subcommands print, so that one can be pasted back;
//   - a date and time without a zone ("2024-05-01 12:00", a "T" or a space
//     between, seconds optional) or a date alone (its midnight), both read
//     in the local time zone, as people say them;
//   - "today" or "yesterday": that day's local midnight;
//   - a duration ago ("90m", "2d", as ParseDuration reads it), counted back
//     from nowNs.
// The local zone is the process's (TZ).
std::optional<int64_t> ParseWhen(std::string_view text, int64_t nowNs);

// The forms ParseWhen takes, for a message about a time it refused.
inline constexpr char kWhenForms[] =
    "use RFC 3339, a local \"YYYY-MM-DD[ HH:MM[:SS]]\", today, yesterday, or a duration such as 2h";

}  // namespace config
