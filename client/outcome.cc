#include "client/outcome.h"

#include <poll.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/backoff.h"
#include "client/exit_text.h"
#include "client/wait_events.h"
#include "rpc/call_error.h"
#include "rpc/protocol.h"
#include "text/escape.h"

namespace client {
namespace {

using Clock = transport::Clock;

// Drives `conn` until `done()` or `deadline`. A termination signal is
// handed to `onSignal` (which makes the call finish) and noted in
// *signaled. False when the deadline came first.
template <typename Done, typename OnSignal>
bool drive(transport::LogStream& conn, const RunningCommand& command, Done done,
           std::optional<Clock::time_point> deadline, OnSignal onSignal, bool* signaled) {
  std::vector<pollfd> fds;
  while (!done()) {
    if (deadline && Clock::now() >= *deadline) return false;
    fds.clear();
    const pollfd p = conn.PollFd();
    if (p.fd >= 0) fds.push_back(p);
    const bool sigWatched = command.signals && command.signals->Fd() >= 0;
    if (sigWatched) fds.push_back(pollfd{command.signals->Fd(), POLLIN, 0});
    std::optional<Clock::time_point> until = conn.NextDeadline();
    if (deadline && (!until || *deadline < *until)) until = deadline;
    WaitForEvents(fds, until);
    if (sigWatched && (fds.back().revents & POLLIN)) {
      if (const int sig = command.signals->Drain(); sig != 0) {
        *signaled = true;
        onSignal("the client got signal: " + SignalName(sig) + " while telling the run's outcome");
      }
    }
    conn.Advance(p.fd >= 0 ? fds.front().revents : 0, Clock::now());
  }
  return true;
}

// One EndRun on `conn`, waited for; what it came to. On the run's own
// call, nothing to send is no failure (its server did not ask, or the call
// failed and said so); on a new connection it is one.
sys::Status tellOn(transport::LogStream& conn, const RunningCommand& command, const std::string& body,
                   bool newConnection, bool* signaled) {
  if (!conn.StartEndRun(body, kOutcomeWait)) {
    if (!conn.EndRunError().ok() || !newConnection) return conn.EndRunError();
    return sys::Error::Status(rpc::kUnavailable, "no connection could take the outcome");
  }
  drive(
      conn, command, [&] { return conn.EndRunFinished(); }, std::nullopt,
      [&](std::string why) { conn.GiveUpEndRun(std::move(why)); }, signaled);
  return conn.EndRunError();
}

// Waits until `when`, unless a termination signal comes first (false).
bool pause(const RunningCommand& command, Clock::time_point when, bool* signaled) {
  std::vector<pollfd> fds;
  while (Clock::now() < when) {
    fds.clear();
    const bool sigWatched = command.signals && command.signals->Fd() >= 0;
    if (sigWatched) fds.push_back(pollfd{command.signals->Fd(), POLLIN, 0});
    WaitForEvents(fds, when);
    if (sigWatched && (fds.back().revents & POLLIN) && command.signals->Drain() != 0) {
      *signaled = true;
      return false;
    }
  }
  return true;
}

}  // namespace

bool TellOutcome(App& app, const RunningCommand& command, const rpc::RunEnd& end, std::chrono::milliseconds retryWait) {
  // The run's final call, whichever that is after resuming.
  transport::LogStream* conn = app.conn.get();
  if (!conn || !conn->RunId()) return true;
  const std::string body = rpc::EncodeRunEnd(end);
  bool signaled = false;
  sys::Status told = tellOn(*conn, command, body, false, &signaled);
  // The connection went (or was going) before the outcome was in: a
  // collector stopped or killed right after its answer. A new connection
  // through the same target tells it, once the run's resume there is
  // refused as ended (which makes the run that connection's to tell).
  const Clock::time_point until = Clock::now() + retryWait;
  Backoff backoff;
  while (!told.ok() && told.error().status() == rpc::kUnavailable && app.reconnect && !signaled &&
         Clock::now() < until) {
    if (!pause(command, std::min(until, Clock::now() + backoff.Next()), &signaled)) break;
    std::unique_ptr<transport::LogStream> again = app.reconnect(std::to_string(end.run));
    bool closed = false;
    const bool settled = drive(
        *again, command,
        [&] {
          // A resume that was taken after all (the run was open again):
          // ended at once, with nothing more to send.
          if (!closed && again->HeadersArrived() && !again->Finished()) {
            again->CloseSend();
            closed = true;
          }
          return again->Finished();
        },
        until, [&](std::string why) { again->GiveUp(std::move(why)); }, &signaled);
    if (!settled || signaled) break;
    told = tellOn(*again, command, body, true, &signaled);
  }
  if (!told.ok()) {
    app.terminal->Line("Failed to tell the run's outcome: " + text::EscapeControls(rpc::CallText(told.error())));
    return false;
  }
  return true;
}

}  // namespace client
