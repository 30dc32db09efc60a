// Quoting of arbitrary bytes for messages, so that what the user typed shows
// unambiguously, control characters and broken encodings included.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Returns text between double quotes. A double quote or backslash gets a
// backslash before it; BEL, BS, FF, LF, CR, TAB and VT become \a \b \f \n \r
// \t \v; other bytes below 0x20, 0x7f and every byte that is not part of
// valid UTF-8 become \x and two lower-case hex digits; characters that are
// not printable (IsPrintable) become \uXXXX, or \UXXXXXXXX above U+FFFF;
// everything else, non-ASCII included, is copied unchanged.
std::string Quote(std::string_view text);

}  // namespace text
