#include "cmd/client/reader.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cmd/client/line_splitter.h"
#include "diag/diag.h"
#include "rpc/echo.h"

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

void mirror(int fd, std::string_view bytes) {
  if (diag::WriteWhole(fd, bytes) == EPIPE) dieOfBrokenPipe();
}

}  // namespace

void readPipe(int pipe, Channel<logLine>& lines, bool isStdout, WaitGroup& wg) {
  const int fd = isStdout ? 1 : 2;
  const char* name = isStdout ? "stdout" : "stderr";
  LineSplitter splitter(LineSplitter::FromFd(pipe));
  std::string text;
  while (std::optional<LinePiece> piece = splitter.Next()) {
    text.assign(piece->bytes);
    if (piece->last) {
      text.push_back('\n');
      mirror(fd, text);
      text.pop_back();
    } else {
      mirror(fd, text);
    }
    // The end of a long line may hold no bytes of its own; its newline has
    // been written, and there is nothing more to ship.
    if (!text.empty() || piece->first) lines.Send(logLine{rpc::EchoCommand(text), name});
  }
  wg.Done();
}

}  // namespace client
