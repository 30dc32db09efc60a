// The command's process: its pipes, its start and its end.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "sys/result.h"

namespace client {

// Both ends of a pipe, close-on-exec.
struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
};

// Makes a pipe; fails as "pipe2: description".
sys::Result<Pipe> MakePipe();

// Starts `program` (an absolute path, no PATH search) with `argv` (argument
// zero included), the client's environment, working directory and process
// group; its standard input on /dev/null and its standard output and error
// on the given descriptors. No other descriptor of the client reaches it.
// With `mask` it starts with that signal mask instead of the client's.
// Fails as "open /dev/null: description" or "fork/exec PROGRAM: description".
sys::Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& argv, int stdoutFd,
                                int stderrFd, const sigset_t* mask = nullptr);

// How the wait for a command ended.
struct Exit {
  // True when the command exited with status 0.
  bool success = false;
  // True when a signal ended the command.
  bool signaled = false;
  // The command's exit status when it exited; 0 when a signal ended it or
  // the wait itself failed.
  int exitCode = 0;
  // For anything but success: the text after "Command exited with".
  std::string text;
};

// Waits for the started process to end and reaps it.
Exit WaitProcess(pid_t pid);

// A descriptor that turns readable when the started process ends (not yet
// reaped), close-on-exec; -1 where the kernel offers none.
int OpenProcessFd(pid_t pid);

}  // namespace client
