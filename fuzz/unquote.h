// Reads quoted text back, so that the fuzz targets can check that quoting
// loses nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// The bytes that `quoted` stands for: one pair of double quotes around
// plain bytes and the escapes \a \b \f \n \r \t \v \" \\, \xNN (one byte),
// \uNNNN and \UNNNNNNNN (a code point, written as UTF-8). Nothing when
// `quoted` is not exactly one such string.
std::optional<std::string> Unquote(std::string_view quoted);

// The UTF-8 bytes of code point c (no check of its range).
std::string Utf8(char32_t c);

}  // namespace fuzz
