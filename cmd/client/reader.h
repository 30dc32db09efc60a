// The output readers: one per stream of the command.
#pragma once

#include "cmd/client/channel.h"
#include "cmd/client/log_line.h"
#include "cmd/client/wait_group.h"

namespace client {

// Splits `pipe` into lines until it ends. Each line is written at once to
// the client's own standard output (isStdout) or standard error, in one write
// with its newline, then handed on in its echo form on `lines`, tagged
// "stdout" or "stderr"; the next line waits until the sender has taken it.
// Lowers `wg` once as it ends. The pipe is only read, never closed here.
//
// A line too long for the buffer is still mirrored whole, written in pieces
// as it streams through, and handed on as consecutive records of at most
// LineSplitter::kMaxPiece bytes each, never cut inside a UTF-8 character.
void readPipe(int pipe, Channel<logLine>& lines, bool isStdout, WaitGroup& wg);

}  // namespace client
