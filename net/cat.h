// String joining over std::string_view (the Abseil in use has its own
// string_view type, which std::string_view does not convert to).
#pragma once

#include <string>
#include <string_view>

namespace net {

template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::string s;
  (s.append(std::string_view(parts)), ...);
  return s;
}

}  // namespace net
