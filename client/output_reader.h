// One output stream of the command: read from its pipe, split into lines,
// mirrored on the client's own stream of the same kind, then shipped.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/line_splitter.h"
#include "client/shipper.h"
#include "client/terminal.h"

namespace client {

class OutputReader {
 public:
  // Reads `pipe` (only read, never closed here); mirrors through `terminal`
  // on standard output when isStdout, else on standard error, and ships with
  // the pipe name "stdout" or "stderr".
  OutputReader(int pipe, bool isStdout, Terminal& terminal);

  int Fd() const { return pipe_; }
  // The stream has ended and every line of it has been handled.
  bool Ended() const { return ended_; }

  // Reads what the pipe holds now (it is known to be readable), a bounded
  // number of reads at most, and stops early when the call has no room for
  // more lines. After each read, every line it completed is mirrored in one
  // write and then shipped, in order; so the connection sees a burst of
  // output in a few large writes, and a lone line at once. A line longer than
  // the buffer is mirrored as it streams through and shipped in pieces.
  void ReadAvailable(Shipper& shipper);

 private:
  const int pipe_;
  const int mirrorFd_;
  const std::string_view name_;
  Terminal& terminal_;
  // Reads in one round: enough to gather a burst, few enough that the other
  // stream and the connection are served in turn.
  static constexpr int kReadsPerRound = 16;

  void handleOneRead(Shipper& shipper);

  bool readThisRound_ = false;
  bool drained_ = false;
  bool ended_ = false;
  LineSplitter splitter_;
  // What one read yields: the bytes to mirror, and where in them the lines
  // to ship are.
  std::string mirror_;
  std::vector<std::pair<size_t, size_t>> lines_;
};

}  // namespace client
