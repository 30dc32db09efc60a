// Durations as people and scripts read them: seconds with a fixed number of
// decimals ("1.500"), the same in the run listings, the web view and the
// failure hook's environment.
#pragma once

#include <cstdint>
#include <string>

namespace text {

// `ns` nanoseconds as seconds, rounded to `decimals` places (0 to 9).
std::string Seconds(int64_t ns, int decimals);

}  // namespace text
