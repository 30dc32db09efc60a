// String joining over std::string_view, without temporaries per part.
#pragma once

#include <string>
#include <string_view>

namespace net {

template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::string s;
  s.reserve((std::string_view(parts).size() + ... + 0));
  (s.append(std::string_view(parts)), ...);
  return s;
}

}  // namespace net
