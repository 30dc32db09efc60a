/*
 * Checks the wording for wait statuses built by hand, without running a process, and the edges of
 * the signal name table.
 */
#include "client/exit_text.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace client {
namespace {

TEST(ExitText, ByWaitStatus) {
  struct {
    // W_EXITCODE puts the exit code in the second byte; a bare signal number is already the status
    // of a kill without a core image.
    int wstatus;
    std::string want;
  } cases[] = {
      {W_EXITCODE(1, 0), "exit status 1"},
      {W_EXITCODE(3, 0), "exit status 3"},
      {W_EXITCODE(255, 0), "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGHUP, "signal: hangup"},
      {SIGTERM, "signal: terminated"},
      {SIGSYS, "signal: bad system call"},
      {SIGURG, "signal: urgent I/O condition"},
      {SIGSEGV, "signal: segmentation fault"},
      {SIGSEGV | WCOREFLAG, "signal: segmentation fault (core dumped)"},
      {SIGABRT | WCOREFLAG, "signal: aborted (core dumped)"},
      {34, "signal: signal 34"},
      {64, "signal: signal 64"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitText(c.wstatus), c.want) << c.wstatus;
}

TEST(ExitText, EveryNamedSignalHasAName) {
  // With position 0, rfind can match only at the start, so a result of 0 would mean the numbered
  // fallback was used.
  for (int sig = 1; sig <= 31; ++sig) EXPECT_NE(SignalName(sig).rfind("signal ", 0), 0u) << sig;
  EXPECT_EQ(SignalName(0), "signal 0");
  EXPECT_EQ(SignalName(32), "signal 32");
}

}  // namespace
}  // namespace client
