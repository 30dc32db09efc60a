// Stepping through UTF-8 one sequence at a time (for the text rendering).
#pragma once

#include <cstddef>
#include <string_view>

namespace rpc {

// Length (1 to 4) of the well-formed UTF-8 sequence starting at s[i], or 0
// when the byte there does not start one.
int Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace rpc
