#include "sys/syserr.h"

#include <cctype>
#include <cstring>
#include <utility>

namespace sys {

std::string Describe(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ErrnoError(std::string_view call, int err) {
  std::string msg(call);
  msg += ": ";
  msg += Describe(err);
  return Error(std::move(msg), err);
}

}  // namespace sys
