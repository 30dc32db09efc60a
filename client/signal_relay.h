// The termination signals (SIGTERM, SIGINT, SIGHUP) while a command runs:
// the client does not die of them but passes them on to the command, and
// goes on mirroring and shipping until the command ends, so that what the
// command prints on its way out is kept and its status is the client's.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace client {

class SignalRelay {
 public:
  // Takes the termination signals that are not ignored off their default
  // action: blocked in this thread (and in every thread started after), and
  // read from Fd() instead. An ignored one stays ignored, for the client and
  // for the command. Without a signal descriptor (the system refuses one),
  // nothing changes and Fd() is -1.
  SignalRelay();
  ~SignalRelay();
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

  // Readable when a signal waits.
  int Fd() const { return fd_; }
  // The signal mask the client started with, for the command to start with.
  const sigset_t& StartMask() const { return startMask_; }

  // Reads the signals that wait and passes each on to the command `pid`
  // (started in the client's process group), unless it has reached the
  // command already: one the terminal sent to its foreground group, or one
  // sent by a process of the client's own process group (the command
  // itself, or whoever signalled the whole group). When the client leads
  // its process group, that group is the command's own, and the signal goes
  // to all of it, so that what the command started in the background hears
  // it too; otherwise to the command's shell alone. Returns the last signal
  // read, 0 for none.
  int Relay(pid_t pid);
  // Reads the signals that wait without passing them on; the last, or 0.
  int Drain();

 private:
  int fd_ = -1;
  sigset_t startMask_;
};

}  // namespace client
