// morvix-server: the log collector. Serves Morvix/SendLog, keeping every
// stream as a run in the store, until SIGINT or SIGTERM; then lets open
// streams finish for the grace period, cancels the rest and exits 0. SIGHUP
// reopens the -out files. The subcommands list, show and follow read the
// store.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "query/commands.h"
#include "collector/ingest.h"
#include "collector/lease.h"
#include "collector/listen.h"
#include "collector/log_service.h"
#include "collector/metrics.h"
#include "cmd/server/options.h"
#include "collector/retention.h"
#include "collector/sink.h"
#include "web/web.h"
#include "diag/diag.h"
#include "store/store.h"

namespace {

constexpr char kProg[] = "morvix-server";
// What one stream may hold in lines waiting for their commit before it
// stops reading its peer.
constexpr int64_t kHeldPerStream = 8 << 20;

[[noreturn]] void Fail(const std::string& text) { diag::Fatal(std::string(kProg) + ": " + text); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && query::IsCommand(args[0])) return query::Main(args);
  collector::ParsedArgs parsed = collector::ParseArgs(args);
  if (parsed.outcome == collector::ParsedArgs::kHelp) {
    std::fputs(collector::kUsage, stdout);
    return 0;
  }
  if (parsed.outcome == collector::ParsedArgs::kUsageError) {
    diag::Line(std::string(kProg) + ": " + parsed.error);
    diag::WriteWhole(2, collector::kUsage);
    return 2;
  }
  const collector::Options& opts = parsed.options;

  // The signals are taken with sigwait below; blocked before any thread
  // starts, so that none of them is chosen to receive them. SIGHUP, which
  // log rotation sends, must never end the collector.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<collector::Sink> sink;
  if (!opts.outDir.empty()) {
    auto dir = collector::DirectorySink::Create(opts.outDir);
    if (!dir.ok()) Fail(dir.error().message());
    sink = std::move(*dir);
  } else if (opts.print) {  // never both
    sink = collector::ConsoleSink();
  }

  auto db = store::Open(opts.db);
  if (!db.ok()) Fail(db.error().message());
  // Runs that a collector before this one (or beside it, in a shared
  // database) left running when it died will never end on their own.
  auto orphans = (*db)->InterruptOrphans();
  if (!orphans.ok()) Fail(orphans.error().message());
  if (*orphans > 0)
    diag::Line(std::string(kProg) + ": " + std::to_string(*orphans) +
               (*orphans == 1 ? " run" : " runs") +
               " left running by a collector that died, now ended as interrupted");
  collector::Lease lease(db->get(), std::chrono::seconds(store::kLeaseRenewalSeconds));
  std::unique_ptr<collector::Retention> retention;
  if (opts.retainNs > 0) {
    auto own = store::Open(opts.db);
    if (!own.ok()) Fail(own.error().message());
    retention = std::make_unique<collector::Retention>(std::move(*own), opts.retainNs);
  }
  collector::Metrics metrics;  // what /metrics shows
  auto ingest = std::make_unique<collector::Ingest>(db->get(), kHeldPerStream);

  std::unique_ptr<web::WebView> web;
  if (!opts.http.empty()) {
    auto reader = store::Open(opts.db);
    if (!reader.ok()) Fail(reader.error().message());
    auto started = web::WebView::Start(opts.http, std::move(*reader), &metrics);
    if (!started.ok()) Fail(started.error().message());
    web = std::move(*started);
  }

  collector::CaptureRuntimeLog();
  collector::LogService service(ingest.get(), sink.get(), !opts.tlsCert.empty(),
                             {opts.maxStreams, opts.maxConnectionStreams});
  auto listening = collector::Listen(opts, &service);
  if (!listening.ok()) Fail(listening.error().message());
  if (web) diag::Line(std::string(kProg) + ": web view on http://" + web->address() + "/");
  diag::Line(std::string(kProg) + ": listening on " + listening->address);

  int sig = 0;
  for (;;) {
    sigwait(&sigs, &sig);
    if (sig != SIGHUP) break;
    if (sink) {
      if (auto failed = sink->Reopen()) diag::Line(std::string(kProg) + ": " + failed->message());
    }
  }
  diag::Line(std::string(kProg) + ": " + (sig == SIGINT ? "interrupt" : "terminated") +
             ", stopping");
  // Open streams get the grace period to end on their own (and be answered);
  // those still open then are cancelled. Shutdown returns once every handler
  // has returned, so nothing is queued for the store after it.
  listening->server->Shutdown(std::chrono::system_clock::now() +
                              std::chrono::seconds(opts.graceSeconds));
  listening->server->Wait();
  listening->server.reset();
  web.reset();
  ingest.reset();  // commits what is left
  retention.reset();
  sink.reset();  // closes the files
  return 0;
}
