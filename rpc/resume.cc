/*
 * Parses a decimal header value strictly, giving nullopt for anything but digits.
 */
#include "rpc/resume.h"

#include <charconv>

namespace rpc {

std::optional<std::uint64_t> ParseStoredHeader(std::string_view value) {
  std::uint64_t n = 0;
  // Nineteen digits always fit in 64 bits, so from_chars cannot overflow.
  if (value.empty() || value.size() > 19) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

}  // namespace rpc
