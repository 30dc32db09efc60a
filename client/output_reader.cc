#include "client/output_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace client {
namespace {

// Our reader on that stream has gone away: end the way a program that never
// touched SIGPIPE would, even if it was ignored when we started.
[[noreturn]] void dieOfBrokenPipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

}  // namespace

OutputReader::OutputReader(int pipe, bool isStdout, Terminal& terminal)
    : pipe_(pipe),
      mirrorFd_(isStdout ? 1 : 2),
      name_(isStdout ? "stdout" : "stderr"),
      terminal_(terminal),
      // One read per batch: what it completes is mirrored in one write. The
      // pipe is non-blocking, so a read never holds the loop up.
      splitter_([this](char* buf, size_t n) -> ssize_t {
        if (readThisRound_) return LineSplitter::kWouldBlock;
        readThisRound_ = true;
        for (;;) {
          ssize_t r = ::read(pipe_, buf, n);
          // Less than asked for: the pipe held no more just now.
          if (r >= 0 && static_cast<size_t>(r) < n) drained_ = true;
          if (r >= 0) return r;
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            drained_ = true;
            return LineSplitter::kWouldBlock;
          }
          return r;
        }
      }) {}

void OutputReader::ReadAvailable(Shipper& shipper) {
  for (int reads = 0; reads < kReadsPerRound; ++reads) {
    drained_ = false;
    handleOneRead(shipper);
    if (ended_ || drained_ || !shipper.HasRoom()) return;
  }
}

void OutputReader::handleOneRead(Shipper& shipper) {
  readThisRound_ = false;
  mirror_.clear();
  lines_.clear();
  while (std::optional<LinePiece> piece = splitter_.Next()) {
    const size_t at = mirror_.size();
    mirror_.append(piece->bytes);
    // The end of a long line may hold no bytes of its own; its newline is
    // mirrored, and there is nothing more to ship.
    if (!piece->bytes.empty() || piece->first) lines_.emplace_back(at, piece->bytes.size());
    if (piece->last) mirror_.push_back('\n');
  }
  if (splitter_.Done()) ended_ = true;
  if (mirror_.empty()) return;
  if (sys::Status s = terminal_.Mirror(mirrorFd_, mirror_); !s.ok() && s.error().code() == EPIPE) dieOfBrokenPipe();
  const std::string_view all(mirror_);
  for (const auto& [at, len] : lines_) shipper.Ship(all.substr(at, len), name_);
}

}  // namespace client
