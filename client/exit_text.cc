/*
 * Puts a wait status into words: a kill by a signal takes its name from a fixed table, anything
 * else is told by its exit code. ExitText leaves both the table lookup and the fallback to a bare
 * number to SignalName.
 */
#include "client/exit_text.h"

#include <sys/wait.h>

#include <array>
#include <string_view>

namespace client {
namespace {

// Indexed by signal number; the real-time signals have no names here.
constexpr std::array<std::string_view, 32> kSignalNames = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

std::string SignalName(int sig) {
  // Both ends are checked before indexing: 0 would hit the empty entry and 32 lies past the table,
  // so they give "signal 0" and "signal 32".
  if (sig > 0 && sig < static_cast<int>(kSignalNames.size())) return std::string(kSignalNames[sig]);
  return "signal " + std::to_string(sig);
}

std::string ExitText(int wstatus) {
  if (WIFSIGNALED(wstatus)) {
    // On Linux a status of 139 is signal 11 plus the core flag 128, which gives "signal:
    // segmentation fault (core dumped)".
    std::string text = "signal: " + SignalName(WTERMSIG(wstatus));
    if (WCOREDUMP(wstatus)) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(WEXITSTATUS(wstatus));
}

}  // namespace client
