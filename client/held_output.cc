#include "client/held_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sys/syserr.h"

namespace client {
namespace {

// A piece in the file: one byte for the descriptor, eight for the length.
constexpr size_t kHeader = 9;

sys::Status writeAt(int fd, std::string_view bytes, uint64_t at) {
  while (!bytes.empty()) {
    const ssize_t n = sys::RetryEintr([&] { return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)); });
    if (n < 0) return sys::ErrnoError("write held output", errno);
    bytes.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return {};
}

sys::Status readAt(int fd, char* buf, size_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t r = sys::RetryEintr([&] { return ::pread(fd, buf, n, static_cast<off_t>(at)); });
    if (r < 0) return sys::ErrnoError("read held output", errno);
    if (r == 0) return sys::Error("read held output: unexpected end of file");
    buf += r;
    n -= static_cast<size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return {};
}

std::string tempDir(const std::string& dir) {
  if (!dir.empty()) return dir;
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && env[0] != '\0' ? env : "/tmp";
}

}  // namespace

HeldOutput::HeldOutput(size_t memoryBound, std::string dir) : memoryBound_(memoryBound), dir_(std::move(dir)) {}

HeldOutput::~HeldOutput() {
  if (file_ >= 0) ::close(file_);
}

sys::Status HeldOutput::Append(int fd, std::string_view bytes) {
  if (bytes.empty() || failed_) return {};
  const bool joins = !pieces_.empty() && pieces_.back().fd == fd;
  const size_t cost = bytes.size() + (joins ? 0 : kPieceCost);
  // Once anything has gone to the file, everything after it goes there too,
  // so that memory always holds the beginning.
  if (!spilling_ && memory_.size() + pieces_.size() * kPieceCost + cost <= memoryBound_) {
    memory_.append(bytes);
    if (joins)
      pieces_.back().length += bytes.size();
    else
      pieces_.push_back(Piece{fd, bytes.size()});
    size_ += bytes.size();
    return {};
  }
  spilling_ = true;
  sys::Status s = spill(fd, bytes);
  if (!s.ok()) {
    failed_ = true;
    return s;
  }
  size_ += bytes.size();
  return {};
}

sys::Status HeldOutput::openFile() {
  const std::string dir = tempDir(dir_);
  file_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file_ >= 0) return {};
  // Not every file system has nameless files: a named one, gone at once.
  std::string path = dir + "/morvix-client.XXXXXX";
  file_ = ::mkostemp(path.data(), O_CLOEXEC);
  if (file_ < 0) return sys::ErrnoError("create a temporary file in " + dir, errno);
  ::unlink(path.c_str());
  return {};
}

sys::Status HeldOutput::spill(int fd, std::string_view bytes) {
  if (file_ < 0) {
    if (sys::Status s = openFile(); !s.ok()) return s;
  }
  char header[kHeader];
  header[0] = static_cast<char>(fd);
  const uint64_t length = bytes.size();
  std::memcpy(header + 1, &length, sizeof length);
  if (sys::Status s = writeAt(file_, std::string_view(header, kHeader), fileEnd_); !s.ok()) return s;
  if (sys::Status s = writeAt(file_, bytes, fileEnd_ + kHeader); !s.ok()) return s;
  fileEnd_ += kHeader + bytes.size();
  return {};
}

sys::Status HeldOutput::Replay(const Writer& write) const {
  size_t at = 0;
  for (const Piece& p : pieces_) {
    write(p.fd, std::string_view(memory_).substr(at, p.length));
    at += p.length;
  }
  // The file is read back in chunks, never whole.
  constexpr size_t kChunk = 64 * 1024;
  std::string chunk;
  uint64_t pos = 0;
  while (pos < fileEnd_) {
    char header[kHeader];
    if (sys::Status s = readAt(file_, header, kHeader, pos); !s.ok()) return s;
    const int fd = header[0];
    uint64_t left = 0;
    std::memcpy(&left, header + 1, sizeof left);
    pos += kHeader;
    while (left > 0) {
      const size_t n = left < kChunk ? static_cast<size_t>(left) : kChunk;
      chunk.resize(n);
      if (sys::Status s = readAt(file_, chunk.data(), n, pos); !s.ok()) return s;
      write(fd, chunk);
      pos += n;
      left -= n;
    }
  }
  return {};
}

}  // namespace client
