// Times as people and scripts read them: RFC 3339, always UTC.
#pragma once

#include <cstdint>
#include <string>

namespace text {

// "2024-05-01T12:00:00Z"; "@N" for a timestamp past the year 9999.
std::string Rfc3339(uint64_t unixSeconds);

// "2024-05-01T12:00:00.123456789Z" (nanoseconds since the epoch).
std::string Rfc3339Nano(int64_t ns);

}  // namespace text
