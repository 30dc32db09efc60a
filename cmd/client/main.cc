// morvix-client: runs one command under the shell, mirrors its output line by
// line and ships every line to the log server; ends with the command's status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "client/app.h"
#include "client/connection.h"
#include "client/process.h"
#include "client/run_loop.h"
#include "client/settings.h"
#include "client/signal_relay.h"
#include "client/terminal.h"
#include "diag/diag.h"
#include "rpc/run_end.h"

namespace {

constexpr char kShell[] = "/bin/bash";

// Started with standard input, output or error closed, the pipes or the
// connection would take those numbers, and mirrored output would go into
// them. The null device holds the places instead.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDWR);
    if (held >= 0 && held != fd) close(held);
  }
}

// Ends the client with status 1 after `text`, and after whatever -quiet
// held back before it.
[[noreturn]] void die(client::Terminal& terminal, const std::string& text) {
  terminal.Line(text);
  terminal.Finish(false);
  std::_Exit(1);
}

client::Pipe pipeOrDie(client::Terminal& terminal, const char* stream) {
  sys::Result<client::Pipe> p = client::MakePipe();
  if (!p.ok()) die(terminal, std::string("Failed to connect to ") + stream + " pipe " + p.error().message());
  return *p;
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  const client::Startup startup = client::LoadSettings(argc, argv);
  if (!startup.settings) {
    diag::WriteWhole(startup.exit.fd, startup.exit.text);
    return startup.exit.status;
  }
  const client::Settings& settings = *startup.settings;
  // Before any thread exists (the name lookup's), so that every thread
  // keeps the termination signals blocked and only the loop takes them.
  client::SignalRelay signals;
  client::Terminal terminal(settings.Quiet());
  client::App app;
  app.settings = &settings;
  app.terminal = &terminal;
  if (!client::ConnectToServer(app)) {
    terminal.Finish(false);
    std::_Exit(1);
  }

  const std::string text = rpc::CommandText(settings.Command());
  client::Pipe out = pipeOrDie(terminal, "stdout");
  client::Pipe err = pipeOrDie(terminal, "stderr");
  const auto started = transport::Clock::now();
  const int64_t startedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  sys::Result<pid_t> pid =
      client::StartProcess(kShell, {kShell, "-c", text}, out.writeEnd, err.writeEnd, &signals.StartMask());
  if (!pid.ok()) die(terminal, "Failed to start command " + pid.error().message());
  // Only the command (and whatever it starts) may hold the write ends, so the
  // loop sees end of file once they have all closed them.
  close(out.writeEnd);
  close(err.writeEnd);

  client::RunningCommand command;
  command.pid = *pid;
  command.pidFd = client::OpenProcessFd(*pid);
  command.stdoutPipe = out.readEnd;
  command.stderrPipe = err.readEnd;
  command.signals = &signals;
  command.started = started;
  command.startedNs = startedNs;
  const int status = client::RunToEnd(app, command);
  // Every byte has been written straight to its descriptor; nothing is left
  // for destructors to do.
  std::_Exit(status);
}
