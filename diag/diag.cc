/*
 * Writes messages to file descriptors so that concurrent ones do not mix. Report adds the program
 * prefix and hands over to Line, which supplies a missing newline and calls WriteWhole on
 * descriptor 2. Fatal goes straight to Line, so its text gets no prefix.
 */
#include "diag/diag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "sys/syserr.h"

namespace diag {
namespace {

// "NAME: ", or empty; set once before any thread runs and only read after.
std::string& ProgramPrefix() {
  static std::string prefix;
  return prefix;
}

std::mutex& LockFor(int fd) {
  static std::mutex out;
  static std::mutex err;
  // Any descriptor other than 1 shares the second mutex.
  return fd == 1 ? out : err;
}

}  // namespace

sys::Status WriteWhole(int fd, std::string_view bytes) {
  std::lock_guard<std::mutex> hold(LockFor(fd));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError("write", errno);
    }
    // A write may be partial: if 4 of 10 bytes went out, the other 6 follow under the same lock.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Line(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    WriteWhole(2, text);
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  WriteWhole(2, line);
}

void SetProgram(std::string_view name) {
  std::string& prefix = ProgramPrefix();
  prefix.assign(name);
  if (!prefix.empty()) prefix += ": ";
}

void Report(std::string_view text) {
  const std::string& prefix = ProgramPrefix();
  if (prefix.empty()) {
    Line(text);
    return;
  }
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix);
  line.append(text);
  Line(line);
}

void Fatal(std::string_view text) {
  Line(text);
  // Skips atexit handlers and static destructors.
  std::_Exit(1);
}

}  // namespace diag
