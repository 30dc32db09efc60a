#include "text/printable.h"

#include <algorithm>

namespace text {

bool IsPrintable(char32_t c) {
  if (c >= 0x20 && c < 0x7f) return true;  // the common case, no search
  if (c > 0x10FFFF) return false;
  const internal::CodeRange* begin = internal::kNotPrintable;
  const internal::CodeRange* end = begin + internal::kNotPrintableCount;
  // First range that ends at or after c; c is hidden when that range holds it.
  const internal::CodeRange* r =
      std::lower_bound(begin, end, static_cast<std::uint32_t>(c),
                       [](const internal::CodeRange& range, std::uint32_t v) { return range.hi < v; });
  return r == end || c < r->lo;
}

}  // namespace text
