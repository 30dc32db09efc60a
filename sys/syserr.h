// System errors as values: errno is turned into text right at the call.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace sys {

// The system's description of an errno value with its first letter in lower
// case, as in "too many open files".
std::string Describe(int err);

// "call: description", for a failed system call.
Error ErrnoError(std::string_view call, int err);

// Repeats a system call while it fails with EINTR; returns its last result.
template <typename F>
auto RetryEintr(F&& f) -> decltype(f()) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace sys
