// Splits a byte stream into lines with a bounded buffer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace client {

// A stretch of one line's bytes. A line that fits the buffer comes as one
// piece that is both first and last. A longer line comes as several pieces,
// the first marked first, the final one marked last; all but the final one
// are at most kMaxPiece bytes and never end inside a valid multi-byte UTF-8
// sequence. The final piece of a long line may be empty (its bytes all went
// out earlier), but still ends the line.
struct LinePiece {
  std::string_view bytes;
  bool first = true;
  bool last = true;
};

class LineSplitter {
 public:
  static constexpr size_t kInitialBuffer = 4096;
  static constexpr size_t kMaxBuffer = 65536;
  // A whole line and its newline fit the largest buffer.
  static constexpr size_t kMaxPiece = kMaxBuffer - 1;

  // What a read returns when nothing can be read now without waiting.
  static constexpr ssize_t kWouldBlock = -2;

  // Reads up to n bytes into buf: >0 bytes read, 0 at end of stream,
  // kWouldBlock when nothing is there yet (Next() then hands out nothing
  // until it is called again), any other value <0 on a failure, which ends
  // the stream like end of file does.
  using ReadFn = std::function<ssize_t(char* buf, size_t n)>;

  explicit LineSplitter(ReadFn read);

  // Reads from a descriptor, repeating reads that are interrupted or would
  // block.
  static ReadFn FromFd(int fd);

  // The next piece; its bytes stay valid until the next call. Nothing once
  // the stream has ended and every byte has been handed out.
  //
  // A line ends at a newline (not part of the line) or at the end of the
  // stream; one carriage return right before its end is removed, wherever
  // else it stands it stays. A stream that ends with a newline, or an empty
  // one, yields no further empty line.
  std::optional<LinePiece> Next();

  // The stream has ended and every byte of it has been handed out.
  bool Done() const { return eof_ && start_ == end_ && !inLongLine_; }

  size_t Capacity() const { return cap_; }

 private:
  ReadFn read_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;    // first byte not yet handed out
  size_t scanned_ = 0;  // bytes from start_ known to hold no newline
  size_t end_ = 0;      // end of the bytes read
  bool eof_ = false;
  bool blocked_ = false;     // the last read found nothing yet
  bool inLongLine_ = false;  // pieces of an over-long line have gone out

  LinePiece finish(size_t len);
  void fill();
};

}  // namespace client
