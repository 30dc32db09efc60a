// The one loop of a run: it owns the command's two pipes, the connection to
// the log server and the timers, and carries every line from pipe to
// terminal to wire on one thread, with no queue between them.
#pragma once

#include <sys/types.h>

#include "client/app.h"
#include "client/signal_relay.h"

namespace client {

// The started command as the loop sees it.
struct RunningCommand {
  pid_t pid = -1;
  // A descriptor that becomes readable when the command ends, or -1 where
  // the system has none (the end is then waited for without the loop).
  int pidFd = -1;
  int stdoutPipe = -1;
  int stderrPipe = -1;
  // The termination signals sent to the client, passed on to the command;
  // null when the client takes none.
  SignalRelay* signals = nullptr;
  // When it was started, for its own run time (start to reap).
  transport::Clock::time_point started;
  // The same moment by the wall clock, Unix nanoseconds: the run's start as
  // a collector that keeps jobs is told it.
  int64_t startedNs = 0;
};

// Mirrors and ships the command's output until both streams have ended,
// reaps the command, ends the call and prints its outcome; then tells a
// server that asked for it how the command ended (EndRun), and at last,
// with -quiet, shows what was held back unless the command succeeded and
// every line reached the server. Returns the client's exit status: the
// command's own, 255 when a signal ended it, 0 when waiting for it failed.
int RunToEnd(App& app, const RunningCommand& command);

}  // namespace client
