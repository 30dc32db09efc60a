// One output stream of the command: read from its pipe, split into lines,
// mirrored on the client's own stream of the same kind, then shipped.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/client/line_splitter.h"
#include "cmd/client/shipper.h"

namespace client {

class OutputReader {
 public:
  // Reads `pipe` (only read, never closed here); mirrors on standard output
  // when isStdout, else on standard error, and ships with the pipe name
  // "stdout" or "stderr".
  OutputReader(int pipe, bool isStdout);

  int Fd() const { return pipe_; }
  // The stream has ended and every line of it has been handled.
  bool Ended() const { return ended_; }

  // Reads once (the pipe is known to be readable), then mirrors every line
  // that read completed in one write and ships each of them, in order. A line
  // longer than the buffer is mirrored as it streams through and shipped in
  // pieces.
  void ReadOnce(Shipper& shipper);

 private:
  const int pipe_;
  const int mirrorFd_;
  const std::string_view name_;
  bool readThisRound_ = false;
  bool ended_ = false;
  LineSplitter splitter_;
  // What one read yields: the bytes to mirror, and where in them the lines
  // to ship are.
  std::string mirror_;
  std::vector<std::pair<size_t, size_t>> lines_;
};

}  // namespace client
