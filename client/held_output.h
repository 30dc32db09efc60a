// The command's output held back instead of mirrored, in the order it was
// printed: in memory up to a bound, and past it in an unlinked temporary
// file, so that a chatty command can neither exhaust the client's memory nor
// leave a file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace client {

class HeldOutput {
 public:
  // Bytes kept in memory (their record of streams counted in) before the
  // rest goes to the file.
  static constexpr size_t kMemoryBound = size_t{1} << 20;

  // The file goes into `dir`; empty: $TMPDIR, else /tmp. It is made only when
  // memory is full.
  explicit HeldOutput(size_t memoryBound = kMemoryBound, std::string dir = {});
  ~HeldOutput();
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  // Keeps `bytes` printed on descriptor `fd` (1 or 2) after everything kept
  // so far. When the file cannot be made or written, returns why, once, for
  // the first such failure; those bytes and everything after them are then
  // dropped, and what was kept before stays whole.
  sys::Status Append(int fd, std::string_view bytes);

  // Writes everything kept, in the order it came, through write(fd, bytes);
  // a failed write does not stop the rest. Fails only when the file cannot
  // be read back, after writing what it could.
  using Writer = std::function<void(int fd, std::string_view bytes)>;
  sys::Status Replay(const Writer& write) const;

  // Bytes kept so far, in memory and in the file.
  uint64_t Size() const { return size_; }

 private:
  // A run of bytes from one stream.
  struct Piece {
    int fd;
    size_t length;
  };
  static constexpr size_t kPieceCost = sizeof(Piece);

  sys::Status spill(int fd, std::string_view bytes);
  sys::Status openFile();

  const size_t memoryBound_;
  const std::string dir_;
  std::string memory_;
  std::vector<Piece> pieces_;
  // Past memory: each piece is a header (the descriptor and the length) and
  // its bytes; fileEnd_ counts only whole pieces.
  int file_ = -1;
  uint64_t fileEnd_ = 0;
  bool spilling_ = false;
  bool failed_ = false;
  uint64_t size_ = 0;
};

}  // namespace client
