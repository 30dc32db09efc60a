/*
 * Opens a temporary file without a lasting name and moves whole buffers to and from it at explicit
 * offsets, so the descriptor's own position plays no part. The descriptor is the caller's to
 * close, and closing the last one frees the file's space.
 */
#include "client/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sys/syserr.h"

namespace client {

sys::Result<int> OpenTempFile(const std::string& where) {
  std::string dir = where;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Not every file system has nameless files: a named one, gone at once.
  std::string path = dir + "/morvix-client.XXXXXX";
  // mkostemp replaces the X's in path itself, so the unlink below removes the name really made.
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return sys::ErrnoError("create a temporary file in " + dir, errno);
  ::unlink(path.c_str());
  return fd;
}

sys::Status WriteAt(int fd, std::string_view bytes, uint64_t at, std::string_view what) {
  while (!bytes.empty()) {
    const ssize_t n = sys::RetryEintr([&] { return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)); });
    if (n < 0) return sys::ErrnoError("write " + std::string(what), errno);
    // A write may be short: if 60 of 100 bytes go out, the next round writes 40 at at + 60.
    bytes.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return {};
}

sys::Status ReadAt(int fd, char* buf, size_t n, uint64_t at, std::string_view what) {
  while (n > 0) {
    const ssize_t r = sys::RetryEintr([&] { return ::pread(fd, buf, n, static_cast<off_t>(at)); });
    if (r < 0) return sys::ErrnoError("read " + std::string(what), errno);
    // Without this check a file shorter than asked would keep the loop going for ever.
    if (r == 0) return sys::Error("read " + std::string(what) + ": unexpected end of file");
    buf += r;
    n -= static_cast<size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return {};
}

}  // namespace client
