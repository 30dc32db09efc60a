#include "client/terminal.h"

#include <signal.h>

#include <string>

#include "diag/diag.h"

namespace client {

sys::Status Terminal::Mirror(int fd, std::string_view bytes) {
  if (!quiet_) return diag::WriteWhole(fd, bytes);
  const uint64_t kept = held_.Size();
  // The first failure is told; what memory holds is still shown.
  if (sys::Status s = held_.Append(fd, bytes); !s.ok())
    Line("Failed to hold back the command's output past its first " + std::to_string(kept) +
         " bytes: " + s.error().message());
  return {};
}

void Terminal::Line(std::string_view text) {
  if (!quiet_ || finished_) {
    diag::Line(text);
    return;
  }
  lines_.emplace_back(text);
}

void Terminal::Finish(bool clean) {
  if (!quiet_ || finished_) return;
  finished_ = true;
  if (clean) return;
  // The command has ended and its status is what the client ends with,
  // whatever became of the reader of these streams.
  signal(SIGPIPE, SIG_IGN);
  sys::Status replayed = held_.Replay([](int fd, std::string_view bytes) { diag::WriteWhole(fd, bytes); });
  for (const std::string& line : lines_) diag::Line(line);
  if (!replayed.ok()) diag::Line("Failed to show the command's held output: " + replayed.error().message());
}

}  // namespace client
