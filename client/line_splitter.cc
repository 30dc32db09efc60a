#include "client/line_splitter.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "text/utf8.h"

namespace client {

LineSplitter::LineSplitter(ReadFn read)
    : read_(std::move(read)), buf_(new char[kInitialBuffer]), cap_(kInitialBuffer) {}

LineSplitter::ReadFn LineSplitter::FromFd(int fd) {
  return [fd](char* buf, size_t n) -> ssize_t {
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor in non-blocking mode: wait for data instead of spinning.
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, -1);
        continue;
      }
      return r;
    }
  };
}

// Hands out the next `len` bytes as the end of a line, dropping one trailing
// carriage return, and the newline after them if there is one.
LinePiece LineSplitter::finish(size_t len) {
  std::string_view line(buf_.get() + start_, len);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  LinePiece piece{line, !inLongLine_, true};
  start_ += len;
  if (start_ < end_) ++start_;  // the newline
  scanned_ = 0;
  inLongLine_ = false;
  return piece;
}

// Reads once more: first moves the bytes not yet handed out to the front,
// grows a full buffer, and asks for no more than the free part.
void LineSplitter::fill() {
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    size_t cap = std::min(cap_ * 2, kMaxBuffer);
    std::unique_ptr<char[]> grown(new char[cap]);
    std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  ssize_t n = read_(buf_.get() + end_, cap_ - end_);
  if (n == kWouldBlock)
    blocked_ = true;
  else if (n <= 0)
    eof_ = true;
  else
    end_ += static_cast<size_t>(n);
}

std::optional<LinePiece> LineSplitter::Next() {
  for (;;) {
    const char* from = buf_.get() + start_ + scanned_;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - start_ - scanned_));
    if (nl != nullptr) return finish(static_cast<size_t>(nl - (buf_.get() + start_)));
    scanned_ = end_ - start_;

    if (eof_) {
      if (start_ < end_ || inLongLine_) return finish(end_ - start_);
      return std::nullopt;
    }

    if (end_ - start_ == kMaxBuffer) {
      // The largest buffer is full and holds no newline: the line is longer
      // than any that fits, so its front goes out as a piece. At least one
      // byte stays behind, so a carriage return at the piece's end is never
      // the one right before the newline, and the one that is gets removed
      // when the line ends, as for any line.
      std::string_view held(buf_.get() + start_, end_ - start_);
      size_t len = text::Utf8Cut(held, kMaxPiece);
      LinePiece piece{held.substr(0, len), !inLongLine_, false};
      inLongLine_ = true;
      start_ += len;
      scanned_ = end_ - start_;
      return piece;
    }
    fill();
    if (blocked_) {
      blocked_ = false;
      return std::nullopt;
    }
  }
}

}  // namespace client
