// A test tool: drives one log call the way the client does, with lines from
// standard input sent as they are (not in the echo form), over plaintext
// HTTP/2 to the target given. Results go to standard error in the client's
// words, every failed line told.
//
//   call_probe TARGET [--cert=TEXT] [--pipe=NAME] [--timestamp=N]
//              [--stall-ms=N] [--answer-ms=N]
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "net/target.h"
#include "rpc/call_error.h"
#include "transport/log_stream.h"

namespace {

// Matches only NAME=VALUE and leaves *value alone otherwise. Reading arg[n] stays in bounds
// because the first n characters have just matched; "--pipe" without "=" fails here and ends up as
// an unknown argument.
bool flag(const char* arg, const char* name, std::string* value) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

}  // namespace

// One thread does everything: each round waits on standard input and the connection, sends the
// complete lines read, then lets the stream advance. The exit status is 2 for bad arguments or a
// bad target, but 0 even when the call fails, so a failure shows only in the printed text.
int main(int argc, char** argv) {
  if (argc < 2) {
    diag::Line("usage: call_probe TARGET [--cert=TEXT] [--pipe=NAME] [--timestamp=N] [--stall-ms=N] [--answer-ms=N]");
    return 2;
  }
  std::string cert, pipe = "stdout", v;
  // Negative means that each line is stamped with the current time as it is sent.
  long long timestamp = -1;
  transport::StreamLimits limits;
  for (int i = 2; i < argc; ++i) {
    if (flag(argv[i], "--cert", &v))
      cert = v;
    else if (flag(argv[i], "--pipe", &v))
      pipe = v;
    else if (flag(argv[i], "--timestamp", &v))
      timestamp = std::atoll(v.c_str());
    else if (flag(argv[i], "--stall-ms", &v))
      limits.sendStall = std::chrono::milliseconds(std::atoll(v.c_str()));
    else if (flag(argv[i], "--answer-ms", &v))
      limits.answerWait = std::chrono::milliseconds(std::atoll(v.c_str()));
    else {
      diag::Line(std::string("call_probe: unknown argument ") + argv[i]);
      return 2;
    }
  }
  sys::Result<net::Dial> dial = net::ReadTarget(argv[1]);
  if (!dial.ok()) {
    diag::Line("call_probe: " + dial.error().message());
    return 2;
  }
  net::ConnectOptions options;
  options.tls = false;
  // The authority is taken here, before the next statement moves *dial away.
  transport::Request request{"http", dial->authority, cert, {}};
  transport::LogStream stream(std::move(*dial), std::move(options), std::move(request), limits);

  std::string pending;  // input not yet ending in a newline
  bool inputOpen = true, closing = false, openTold = false;
  char buf[65536];
  for (;;) {
    // End of input closes the sending side once; the loop then runs on until the stream has
    // finished, so the answer can still arrive.
    if (!inputOpen && !closing) {
      stream.CloseSend();
      closing = true;
    }
    if (closing && stream.Finished()) break;
    std::vector<pollfd> fds;
    // While the stream has no room, input is not polled and waits in the pipe instead of piling up
    // here.
    if (inputOpen && stream.HasRoom()) fds.push_back(pollfd{0, POLLIN, 0});
    const pollfd c = stream.PollFd();
    if (c.fd >= 0) fds.push_back(c);
    int timeout = -1;
    if (auto at = stream.NextDeadline()) {
      // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
      // deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - transport::Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    poll(fds.data(), fds.size(), timeout);
    short connEvents = 0;
    for (const pollfd& p : fds) {
      if (p.fd == c.fd && c.fd >= 0) connEvents = p.revents;
      if (p.fd != 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the input just as end of file does.
      if (n <= 0) {
        inputOpen = false;
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      // One read may hold several lines or part of one: from "ab\ncd" this sends "ab", and the
      // erase below keeps "cd" for the next read to complete.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        rpc::LogLine line;
        line.SetTimestamp(timestamp >= 0 ? static_cast<uint64_t>(timestamp)
                                         : static_cast<uint64_t>(std::time(nullptr)));
        line.SetLine(pending.substr(start, nl - start));
        line.SetPipe(pipe);
        if (sys::Status err = stream.Send(line); !err.ok())
          diag::Line("Failed to send log line (" + line.String() + "): " + rpc::CallText(err.error()));
      }
      pending.erase(0, start);
    }
    // Called every round, even with no events, so that the stream can act on a deadline that ended
    // the wait.
    stream.Advance(connEvents, transport::Clock::now());
    // The error persists while the loop goes on, so openTold keeps it to one message.
    if (!stream.OpenError().ok() && !openTold) {
      openTold = true;
      diag::Line("Failed to initialize log stream: " + rpc::CallText(stream.OpenError().error()));
    }
  }
  if (!stream.OpenError().ok()) return 0;
  rpc::ReceiveResponse resp;
  if (sys::Status err = stream.Result(&resp); !err.ok())
    diag::Line("Failed to close log stream: " + rpc::CallText(err.error()));
  else
    diag::Line("Resp: " + resp.String());
  return 0;
}
