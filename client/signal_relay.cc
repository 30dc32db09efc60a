#include "client/signal_relay.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace client {
namespace {

constexpr int kRelayed[] = {SIGTERM, SIGINT, SIGHUP};

// Whether the command has this signal already, sent by someone else.
bool reachedTheCommand(const signalfd_siginfo& info, pid_t pid) {
  // The terminal's keys and hang-up go to the whole foreground group, the
  // command with it.
  if (info.ssi_code == SI_KERNEL) return true;
  // Sent by a process (kill, sigqueue, tgkill): from within our own group
  // it is the command's doing, ours, or a signal to the whole group.
  if (info.ssi_code <= 0 && info.ssi_pid != 0) {
    const pid_t from = static_cast<pid_t>(info.ssi_pid);
    if (from == pid) return true;
    const pid_t group = getpgid(from);
    if (group >= 0 && group == getpgrp()) return true;
  }
  return false;
}

}  // namespace

SignalRelay::SignalRelay() {
  sigemptyset(&startMask_);
  pthread_sigmask(SIG_SETMASK, nullptr, &startMask_);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kRelayed) {
    struct sigaction current = {};
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  if (sigisemptyset(&set)) return;
  fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) return;
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalRelay::~SignalRelay() {
  if (fd_ >= 0) close(fd_);
}

int SignalRelay::Relay(pid_t pid) {
  int last = 0;
  signalfd_siginfo info;
  while (fd_ >= 0 && read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    last = sig;
    if (pid <= 0 || reachedTheCommand(info, pid)) continue;
    // Leading our group, the group is ours and the command's alone; the
    // copy that comes back to us is from our own group, so is not sent on.
    if (getpgrp() == getpid())
      killpg(getpgrp(), sig);
    else
      kill(pid, sig);
  }
  return last;
}

int SignalRelay::Drain() { return Relay(0); }

}  // namespace client
