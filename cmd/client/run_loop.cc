#include "cmd/client/run_loop.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "cmd/client/exit_text.h"
#include "cmd/client/output_reader.h"
#include "cmd/client/process.h"
#include "cmd/client/shipper.h"
#include "diag/diag.h"

namespace client {
namespace {

using Clock = transport::Clock;

// The status the client ends with for the way the command ended. A signal
// is told apart from every exit status a command can choose below 255.
int clientStatus(const Exit& end) {
  if (end.signaled) return 255;
  return end.exitCode;
}

// Waits for any of `fds` until `deadline` (none: for ever).
void waitForEvents(std::vector<pollfd>& fds, std::optional<Clock::time_point> deadline) {
  timespec ts{};
  timespec* timeout = nullptr;
  if (deadline) {
    auto left = *deadline - Clock::now();
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    timeout = &ts;
  }
  // An interrupted wait simply goes round again.
  ppoll(fds.data(), fds.size(), timeout, nullptr);
}

}  // namespace

int RunToEnd(application& app, const RunningCommand& command) {
  transport::LogStream* conn = app.conn.get();
  Shipper shipper(conn);
  OutputReader err(command.stderrPipe, false);
  OutputReader out(command.stdoutPipe, true);
  std::optional<Exit> end;
  bool closing = false;
  std::vector<pollfd> fds;

  for (;;) {
    // A call that can never open (a certname it cannot carry) says so at once.
    shipper.NoteOpenFailure();
    const bool outputEnded = out.Ended() && err.Ended();
    if (outputEnded && !end && command.pidFd < 0) end = waitProcess(command.pid);
    if (end && !closing) {
      // Every mirrored line is out; what the call says comes after this.
      if (!end->success) diag::Line("Command exited with " + end->text);
      shipper.Close();
      closing = true;
    }
    if (closing && shipper.Finished()) break;

    fds.clear();
    const bool room = shipper.HasRoom();
    auto watch = [&](int fd, short events) {
      fds.push_back(pollfd{fd, events, 0});
      return fds.size() - 1;
    };
    const size_t none = static_cast<size_t>(-1);
    const size_t errAt = !err.Ended() && room ? watch(err.Fd(), POLLIN) : none;
    const size_t outAt = !out.Ended() && room ? watch(out.Fd(), POLLIN) : none;
    const size_t pidAt = outputEnded && !end ? watch(command.pidFd, POLLIN) : none;
    const size_t sigAt = command.signals && command.signals->Fd() >= 0 ? watch(command.signals->Fd(), POLLIN) : none;
    size_t connAt = none;
    if (conn) {
      const pollfd p = conn->PollFd();
      if (p.fd >= 0) connAt = watch(p.fd, p.events);
    }
    waitForEvents(fds, conn ? conn->NextDeadline() : std::nullopt);

    auto fired = [&](size_t at) { return at != none && (fds[at].revents & (POLLIN | POLLHUP | POLLERR)); };
    if (fired(errAt)) err.ReadAvailable(shipper);
    if (fired(outAt)) out.ReadAvailable(shipper);
    if (fired(pidAt)) end = waitProcess(command.pid);
    if (fired(sigAt)) {
      if (!end) {
        command.signals->Relay(command.pid);
      } else if (const int sig = command.signals->Drain(); sig != 0 && conn) {
        // The command has ended: what is left is the wait for the server,
        // which the signal cuts short; the status stays the command's.
        conn->GiveUp("the client got signal: " + signalName(sig) + " while waiting for the answer");
      }
    }
    if (conn) {
      // Always, so that lines taken in this round go out in this round.
      conn->Advance(connAt != none ? fds[connAt].revents : 0, Clock::now());
      shipper.NoteOpenFailure();
      shipper.NoteConnection();
    }
  }
  shipper.Report();
  return clientStatus(*end);
}

}  // namespace client
