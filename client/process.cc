#include "client/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/exit_text.h"
#include "sys/syserr.h"

extern char** environ;

namespace client {
namespace {

// With SIGCHLD ignored the kernel reaps children itself and waitpid can never
// learn their status, so an ignored SIGCHLD inherited from our parent is put
// back to its default before a command starts.
void restoreChildSignal() {
  struct sigaction current = {};
  if (sigaction(SIGCHLD, nullptr, &current) != 0) return;
  if (current.sa_handler != SIG_IGN && !(current.sa_flags & SA_NOCLDWAIT)) return;
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

}  // namespace

sys::Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return sys::ErrnoError("pipe2", errno);
  return Pipe{fds[0], fds[1]};
}

sys::Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& argv, int stdoutFd,
                                int stderrFd, const sigset_t* mask) {
  int devNull = sys::RetryEintr([] { return open("/dev/null", O_RDONLY | O_CLOEXEC); });
  if (devNull < 0) return sys::ErrnoError("open /dev/null", errno);

  restoreChildSignal();

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  FileActions fa;
  posix_spawn_file_actions_adddup2(fa.get(), devNull, 0);
  posix_spawn_file_actions_adddup2(fa.get(), stdoutFd, 1);
  posix_spawn_file_actions_adddup2(fa.get(), stderrFd, 2);
  // Close-on-exec alone is not enough: descriptors that other threads (the
  // gRPC runtime's) open without it while we start would leak into the
  // command. Closing everything above 2 in the child leaves nothing behind.
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);

  // The signals the client takes in through its loop are blocked in the
  // client alone; the command starts with the mask the client was given.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (mask) {
    posix_spawnattr_setsigmask(&attr, mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), fa.get(), &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  close(devNull);
  if (rc != 0) return sys::ErrnoError("fork/exec " + program, rc);
  return pid;
}

Exit WaitProcess(pid_t pid) {
  int wstatus = 0;
  pid_t r = sys::RetryEintr([&] { return waitpid(pid, &wstatus, 0); });
  if (r < 0) return Exit{false, false, 0, sys::ErrnoError("waitpid", errno).message()};
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return Exit{true, false, 0, ""};
  if (WIFSIGNALED(wstatus)) return Exit{false, true, 0, ExitText(wstatus)};
  return Exit{false, false, WEXITSTATUS(wstatus), ExitText(wstatus)};
}

int OpenProcessFd(pid_t pid) {
  // pidfd_open: Linux 5.3 and later; the caller waits the old way without.
  long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

}  // namespace client
