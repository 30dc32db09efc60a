// morvix-client: runs one command under the shell, mirrors its output line by
// line and ships every line to the log server; ends with the command's status.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "absl/strings/str_join.h"
#include "cmd/client/app.h"
#include "cmd/client/channel.h"
#include "cmd/client/connection.h"
#include "cmd/client/log_line.h"
#include "cmd/client/process.h"
#include "cmd/client/reader.h"
#include "cmd/client/wait_group.h"
#include "config/config.h"
#include "diag/diag.h"
#include "rpc/quiet.h"

namespace {

constexpr char kShell[] = "/bin/bash";

client::Pipe pipeOrDie(const char* stream) {
  sys::Result<client::Pipe> p = client::makePipe();
  if (!p.ok()) diag::Fatal(std::string("Failed to connect to ") + stream + " pipe " + p.error().message());
  return *p;
}

}  // namespace

int main(int argc, char** argv) {
  rpc::SilenceRuntimeLogs();
  client::ConfigView cfg(config::LoadConfig(argc, argv));
  client::application app;
  app.config = &cfg;
  client::connectToServer(app);

  client::Channel<client::logLine> lines;
  app.wg.Add(1);
  std::thread sender([&] { client::morVix(app, lines); });

  // The words are joined, not quoted: the shell parses the text anew.
  const std::string text = absl::StrJoin(cfg.Command(), " ");
  client::Pipe out = pipeOrDie("stdout");
  client::Pipe err = pipeOrDie("stderr");
  sys::Result<pid_t> pid = client::startProcess(kShell, {kShell, "-c", text}, out.writeEnd, err.writeEnd);
  if (!pid.ok()) diag::Fatal("Failed to start command " + pid.error().message());
  // Only the command (and whatever it starts) may hold the write ends, so the
  // readers see end of file once they have all closed them.
  close(out.writeEnd);
  close(err.writeEnd);

  client::WaitGroup pipeWg;
  pipeWg.Add(1);
  std::thread errReader(client::readPipe, err.readEnd, std::ref(lines), false, std::ref(pipeWg));
  pipeWg.Add(1);
  std::thread outReader(client::readPipe, out.readEnd, std::ref(lines), true, std::ref(pipeWg));
  pipeWg.Wait();
  errReader.join();
  outReader.join();

  client::Exit end = client::waitProcess(*pid);
  close(out.readEnd);
  close(err.readEnd);
  long exitCode = 0;
  if (!end.success) {
    diag::Line("Command exited with " + end.text);
    exitCode = end.exitCode;
  }

  lines.Close();
  app.wg.Wait();
  sender.join();
  app.conn.reset();
  // Every byte we print has been written straight to its descriptor; skipping
  // static destructors keeps the gRPC runtime's own threads from racing our
  // teardown and turning a clean end into a crash.
  std::_Exit(static_cast<int>(exitCode & 0xff));
}
