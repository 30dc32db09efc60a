#include "rpc/echo.h"

namespace rpc {

std::string EchoCommand(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 8);
  out.append("echo '");
  for (char c : line) {
    if (c == '\'')
      out.append("'\\''");
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace rpc
