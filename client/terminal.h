// Everything the client prints during a run: the command's mirrored output
// and the client's own diagnostic lines. They go out at once; with -quiet
// they are held back until the end of the run shows whether anyone needs
// them (cron mails whatever a job prints).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/held_output.h"
#include "sys/result.h"

namespace client {

class Terminal {
 public:
  explicit Terminal(bool quiet) : quiet_(quiet) {}

  bool Quiet() const { return quiet_; }

  // Bytes the command printed on descriptor `fd` (1 or 2): written to the
  // same descriptor at once, with the write's error, or held back. A failure
  // to hold them back is a diagnostic line, never the caller's concern.
  sys::Status Mirror(int fd, std::string_view bytes);

  // One diagnostic line on standard error, or held back after the output.
  void Line(std::string_view text);

  // The end of the run. Held back, the output is written as it would have
  // been mirrored (each stream on its own descriptor, in the order printed),
  // then the diagnostic lines, unless `clean`: the command succeeded and
  // every line reached the server, and then nothing at all is written.
  // Without -quiet everything is out already.
  void Finish(bool clean);

 private:
  const bool quiet_;
  HeldOutput held_;
  std::vector<std::string> lines_;
  bool finished_ = false;
};

}  // namespace client
