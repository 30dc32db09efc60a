// morvix-server: the reference log server. Serves Morvix/SendLog until SIGINT
// or SIGTERM, then lets open streams finish for the grace period, cancels the
// rest and exits 0.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmd/server/listen.h"
#include "cmd/server/log_service.h"
#include "cmd/server/options.h"
#include "cmd/server/sink.h"
#include "diag/diag.h"

namespace {

constexpr char kProg[] = "morvix-server";

[[noreturn]] void Fail(const std::string& text) { diag::Fatal(std::string(kProg) + ": " + text); }

}  // namespace

int main(int argc, char** argv) {
  server::ParsedArgs parsed = server::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome == server::ParsedArgs::kHelp) {
    std::fputs(server::kUsage, stdout);
    return 0;
  }
  if (parsed.outcome == server::ParsedArgs::kUsageError) {
    diag::Line(std::string(kProg) + ": " + parsed.error);
    diag::WriteWhole(2, server::kUsage);
    return 2;
  }
  const server::Options& opts = parsed.options;

  // The signals are taken with sigwait below; blocked before the runtime
  // starts its threads, so that none of them is chosen to receive them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<server::Sink> sink;
  if (opts.outDir.empty()) {
    sink = server::ConsoleSink();
  } else {
    auto dir = server::DirectorySink::Create(opts.outDir);
    if (!dir.ok()) Fail(std::string(dir.status().message()));
    sink = std::move(*dir);
  }

  server::CaptureRuntimeLog();
  server::LogService service(sink.get());
  auto listening = server::Listen(opts, &service);
  if (!listening.ok()) Fail(std::string(listening.status().message()));
  diag::Line(std::string(kProg) + ": listening on " + listening->address);

  int sig = 0;
  sigwait(&stop, &sig);
  diag::Line(std::string(kProg) + ": " + (sig == SIGINT ? "interrupt" : "terminated") +
             ", stopping");
  // Open streams get the grace period to end on their own (and be answered);
  // those still open then are cancelled. Shutdown returns once every handler
  // has returned, so nothing writes to the sink after it.
  listening->server->Shutdown(std::chrono::system_clock::now() +
                              std::chrono::seconds(opts.graceSeconds));
  listening->server->Wait();
  listening->server.reset();
  sink.reset();  // closes the files
  return 0;
}
