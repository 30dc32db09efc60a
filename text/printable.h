// Which characters quoted text shows as they are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace text {

// True for letters, marks, numbers, punctuation, symbols and the ASCII space;
// false for controls, format characters, other separators and blanks,
// surrogates, private use and unassigned code points, and anything above
// U+10FFFF.
bool IsPrintable(char32_t c);

namespace internal {

struct CodeRange {
  std::uint32_t lo;
  std::uint32_t hi;  // inclusive
};

// Generated from the character database (printable_table.cc).
extern const CodeRange kNotPrintable[];
extern const std::size_t kNotPrintableCount;

}  // namespace internal
}  // namespace text
