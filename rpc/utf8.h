#pragma once

#include <string_view>

namespace rpc {

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, at
// most U+10FFFF).
bool ValidUtf8(std::string_view s);

}  // namespace rpc
