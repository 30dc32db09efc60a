#include "client/run_loop.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "client/exit_text.h"
#include "client/outcome.h"
#include "client/output_reader.h"
#include "client/process.h"
#include "client/resumer.h"
#include "client/shipper.h"
#include "client/wait_events.h"
#include "rpc/call_error.h"
#include "rpc/run_end.h"
#include "rpc/run_start.h"
#include "text/escape.h"

namespace client {
namespace {

using Clock = transport::Clock;

// The status the client ends with for the way the command ended. A signal
// is told apart from every exit status a command can choose below 255.
int clientStatus(const Exit& end) {
  if (end.signaled) return 255;
  return end.exitCode;
}

rpc::RunEnd runEnd(uint64_t run, const Settings& settings, const Exit& end, Clock::duration took) {
  rpc::RunEnd e;
  e.run = run;
  e.command = settings.Command();
  // Again with the end: the start may not have got through.
  e.job = settings.Job();
  constexpr std::string_view kSignal = "signal: ";
  if (end.signaled) {
    e.signal = end.text.substr(kSignal.size());  // the name as "Command exited with" tells it
  } else if (end.success || end.exitCode != 0) {
    e.exitStatus = end.exitCode;
  }  // else the wait itself failed: neither is known
  e.durationNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  return e;
}

}  // namespace

int RunToEnd(App& app, const RunningCommand& command) {
  Terminal& terminal = *app.terminal;
  const std::chrono::milliseconds closeWait =
      app.settings->ResumeWait() > 0
          ? std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(app.settings->ResumeWait()))
          : Resumer::kCloseWait;
  Resumer link(app.conn, app.reconnect, terminal, closeWait);
  const bool shipping = app.conn != nullptr;
  // Told to a collector that names the run, beside the lines, which never
  // wait for it.
  if (shipping)
    link.TellStart(rpc::RunStart{0, app.settings->Command(), app.settings->Job(),
                                 static_cast<uint64_t>(std::max<int64_t>(command.startedNs, 0))});
  Shipper shipper(link, terminal);
  OutputReader err(command.stderrPipe, false, terminal);
  OutputReader out(command.stdoutPipe, true, terminal);
  std::optional<Exit> end;
  Clock::time_point reaped;
  bool closing = false, cutShort = false;
  std::vector<pollfd> fds;

  for (;;) {
    // A call that can never open (a certname it cannot carry) says so at once.
    shipper.NoteOpenFailure();
    const bool outputEnded = out.Ended() && err.Ended();
    if (outputEnded && !end && command.pidFd < 0) {
      end = WaitProcess(command.pid);
      reaped = Clock::now();
    }
    if (end && !closing) {
      // Every mirrored line is out; what the call says comes after this.
      if (!end->success) terminal.Line("Command exited with " + end->text);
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
    if (shipping) {
      const pollfd p = link.PollFd();
      if (p.fd >= 0) connAt = watch(p.fd, p.events);
    }
    WaitForEvents(fds, shipping ? link.NextDeadline() : std::nullopt);

    auto fired = [&](size_t at) { return at != none && (fds[at].revents & (POLLIN | POLLHUP | POLLERR)); };
    if (fired(errAt)) err.ReadAvailable(shipper);
    if (fired(outAt)) out.ReadAvailable(shipper);
    if (fired(pidAt)) {
      end = WaitProcess(command.pid);
      reaped = Clock::now();
    }
    if (fired(sigAt)) {
      if (!end) {
        command.signals->Relay(command.pid);
      } else if (const int sig = command.signals->Drain(); sig != 0 && shipping) {
        // The command has ended: what is left is the wait for the server,
        // which the signal cuts short; the status stays the command's.
        link.GiveUp("the client got signal: " + SignalName(sig) + " while waiting for the answer");
        cutShort = true;
      }
    }
    if (shipping) {
      // Always, so that lines taken in this round go out in this round.
      link.Advance(connAt != none ? fds[connAt].revents : 0, Clock::now());
      shipper.NoteOpenFailure();
      shipper.NoteConnection();
    }
  }
  shipper.Report();
  // New connections for the outcome are tried within the same bound from
  // the command's end as the lines were.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reaped + closeWait - Clock::now());
  const bool told = !cutShort && TellOutcome(app, command,
                                             runEnd(app.conn ? app.conn->RunId().value_or(0) : 0, *app.settings, *end,
                                                    reaped - command.started),
                                             std::max(left, kOutcomeWait));
  const int status = clientStatus(*end);
  terminal.Finish(status == 0 && end->success && shipper.Delivered() && told);
  return status;
}

}  // namespace client
