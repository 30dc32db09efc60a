/*
 * Stores output pieces in order, first in memory and then in a temporary file, and plays them back
 * in that same order. Append fills memory until a piece does not fit, then switches to spill for
 * good, so Replay can write the memory part first and the file part after it. A failure to spill
 * ends all further keeping.
 */
#include "client/held_output.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "client/temp_file.h"

namespace client {
namespace {

// A piece in the file: one byte for the descriptor, eight for the length.
constexpr size_t kHeader = 9;
constexpr std::string_view kWhat = "held output";

}  // namespace

HeldOutput::HeldOutput(size_t memoryBound, std::string dir) : memoryBound_(memoryBound), dir_(std::move(dir)) {}

HeldOutput::~HeldOutput() {
  if (file_ >= 0) ::close(file_);
}

sys::Status HeldOutput::Append(int fd, std::string_view bytes) {
  if (bytes.empty() || failed_) return {};
  const bool joins = !pieces_.empty() && pieces_.back().fd == fd;
  // Bytes that continue the last piece's stream need no new record. With a 16-byte Piece, 6 bytes
  // on one stream and then 7 on the other count as 22 and then 45 against the bound.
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
  sys::Result<int> fd = OpenTempFile(dir_);
  if (!fd.ok()) return fd.error();
  file_ = *fd;
  return {};
}

sys::Status HeldOutput::spill(int fd, std::string_view bytes) {
  if (file_ < 0) {
    if (sys::Status s = openFile(); !s.ok()) return s;
  }
  char header[kHeader];
  header[0] = static_cast<char>(fd);
  // The length is stored in the machine's own byte order, which is enough because the same object
  // reads it back.
  const uint64_t length = bytes.size();
  std::memcpy(header + 1, &length, sizeof length);
  if (sys::Status s = WriteAt(file_, std::string_view(header, kHeader), fileEnd_, kWhat); !s.ok()) return s;
  if (sys::Status s = WriteAt(file_, bytes, fileEnd_ + kHeader, kWhat); !s.ok()) return s;
  // Moves only after both writes succeeded: a header or bytes from a failed write lie past
  // fileEnd_, where Replay does not look.
  fileEnd_ += kHeader + bytes.size();
  return {};
}

sys::Status HeldOutput::Replay(const Writer& write) const {
  size_t at = 0;
  // Pieces carry no offsets; each begins where the lengths before it add up to.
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
    if (sys::Status s = ReadAt(file_, header, kHeader, pos, kWhat); !s.ok()) return s;
    const int fd = header[0];
    uint64_t left = 0;
    std::memcpy(&left, header + 1, sizeof left);
    pos += kHeader;
    while (left > 0) {
      // A piece of 150000 bytes goes out as two chunks of 65536 and one of 18928, all on the same
      // descriptor.
      const size_t n = left < kChunk ? static_cast<size_t>(left) : kChunk;
      chunk.resize(n);
      if (sys::Status s = ReadAt(file_, chunk.data(), n, pos, kWhat); !s.ok()) return s;
      write(fd, chunk);
      pos += n;
      left -= n;
    }
  }
  return {};
}

}  // namespace client
