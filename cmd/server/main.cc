// morvix-server: the log collector. Serves Morvix/SendLog, keeping every
// stream as a run in the store, until SIGINT or SIGTERM; then stops
// accepting, lets open streams finish for the grace period, cancels the
// rest, stores what it was given and exits 0. SIGHUP reopens the -out
// files. The subcommands list, show and follow read the store.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/options.h"
#include "cmd/server/subcommands.h"
#include "collector/failure_hook.h"
#include "collector/ingest.h"
#include "collector/key_pair.h"
#include "collector/lease.h"
#include "collector/retention.h"
#include "collector/sink.h"
#include "collector/writer.h"
#include "diag/diag.h"
#include "diag/rate_log.h"
#include "engine/gate.h"
#include "engine/listener.h"
#include "engine/server.h"
#include "metrics/metrics.h"
#include "net/tls.h"
#include "store/store.h"
#include "web/web.h"

namespace {

// How long past the grace period the store may take to keep what it was
// given before the collector exits anyway.
constexpr std::chrono::seconds kStoreGrace{10};

[[noreturn]] void Fail(const std::string& text) {
  diag::Report(text);
  std::_Exit(1);
}

// Raises the soft open-file limit to the hard one (a collector holds a
// descriptor per connection) and returns the limit in force.
rlim_t RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

}  // namespace

int main(int argc, char** argv) {
  // Every diagnostic line of the collector and its subcommands says whose it is.
  diag::SetProgram("morvix-server");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && subcommands::IsCommand(args[0])) return subcommands::Main(args);
  collector::ParsedArgs parsed = collector::ParseArgs(args);
  if (parsed.outcome == collector::ParsedArgs::kHelp) {
    std::fputs(collector::kUsage, stdout);
    return 0;
  }
  if (parsed.outcome == collector::ParsedArgs::kVersion) {
    std::fputs("morvix-server " MORVIX_VERSION "\n", stdout);
    return 0;
  }
  if (parsed.outcome == collector::ParsedArgs::kUsageError) {
    diag::Report(parsed.error);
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

  const rlim_t files = RaiseFileLimit();
  engine::Limits limits;
  limits.maxStreams = opts.maxStreams;
  limits.maxConnectionStreams = opts.maxConnectionStreams;
  limits.maxSourceStreams = opts.maxSourceStreams;
  limits.maxSourceConnections = opts.maxSourceConnections;
  limits.maxConnections = opts.maxConnections > 0 ? opts.maxConnections : engine::ConnectionsFor(files);

  std::unique_ptr<collector::Sink> sink;
  if (!opts.outDir.empty()) {
    auto dir = collector::DirectorySink::Create(opts.outDir);
    if (!dir.ok()) Fail(dir.error().message());
    sink = std::move(*dir);
  } else if (opts.print) {  // never both
    sink = collector::ConsoleSink();
  }

  std::shared_ptr<net::TlsContext> tls;
  if (!opts.tlsCert.empty()) {
    auto loaded = collector::LoadKeyPair(opts.tlsCert, opts.tlsKey, opts.clientCa);
    if (!loaded.ok()) Fail(loaded.error().message());
    tls = std::move(*loaded);
  }

  auto db = store::Open(opts.db);
  if (!db.ok()) Fail(db.error().message());
  // Runs that a collector before this one (or beside it, in a shared
  // database) left running when it died will never end on their own.
  auto orphans = (*db)->InterruptOrphans();
  if (!orphans.ok()) Fail(orphans.error().message());
  if (*orphans > 0)
    diag::Report(std::to_string(*orphans) + (*orphans == 1 ? " run" : " runs") +
                 " left running by a collector that died, now ended as interrupted");
  collector::Lease lease(db->get(), std::chrono::seconds(store::kLeaseRenewalSeconds));
  std::unique_ptr<collector::Retention> retention;
  if (opts.retainNs > 0) {
    auto own = store::Open(opts.db);
    if (!own.ok()) Fail(own.error().message());
    retention = std::make_unique<collector::Retention>(std::move(*own), opts.retainNs);
  }
  metrics::Metrics metrics;

  std::unique_ptr<web::WebView> web;
  if (!opts.http.empty()) {
    auto reader = store::Open(opts.db);
    if (!reader.ok()) Fail(reader.error().message());
    web::WebOptions wo;
    wo.address = opts.http;
    wo.certFile = opts.httpCert.empty() ? opts.tlsCert : opts.httpCert;
    wo.keyFile = opts.httpCert.empty() ? opts.tlsKey : opts.httpKey;
    wo.usersFile = opts.httpUsers;
    wo.hosts = opts.httpHosts;
    auto started = web::WebView::Start(wo, std::move(*reader), &metrics);
    if (!started.ok()) Fail(started.error().message());
    web = std::move(*started);
  }
  // Outlives the writer, which tells it of runs that end broken.
  std::unique_ptr<collector::FailureHook> hook;
  if (!opts.onFailure.empty()) {
    collector::FailureHook::Settings hs;
    hs.argv = opts.onFailure;
    hs.timeout = std::chrono::milliseconds(opts.onFailureTimeoutNs / 1000000);
    if (web) hs.urlBase = "http://" + web->address();
    hook = std::make_unique<collector::FailureHook>(std::move(hs), [](std::string_view line) { diag::Report(line); });
  }
  auto writer = std::make_unique<collector::Writer>(db->get(), &metrics, hook.get());

  auto listener = engine::Listen(opts.listen);
  if (!listener.ok()) Fail(listener.error().message());
  const std::string address = listener->address;
  engine::Gate gate(limits);
  diag::RateLog log;
  collector::ServeContext context;
  context.writer = writer.get();
  context.sink = sink.get();
  context.gate = &gate;
  context.metrics = &metrics;
  context.log = &log;
  context.hook = hook.get();
  context.verifyClients = !opts.clientCa.empty();
  collector::Ingest ingest(&context);
  engine::Settings settings;
  settings.service = &ingest;
  settings.gate = &gate;
  settings.metrics = &metrics;
  settings.log = &log;
  settings.tls = tls;
  settings.clientCertificates = context.verifyClients;
  settings.maxMessage = collector::kMaxMessage;
  engine::Budget unfinished(int64_t{opts.unfinishedMiB} << 20);
  settings.unfinished = &unfinished;
  auto server = engine::Server::Start(std::move(*listener), settings);
  if (!server.ok()) Fail(server.error().message());
  if (web) {
    diag::Report(opts.httpUsers.empty() ? "web view without authentication, so on a loopback address only"
                                        : "web view asks for the users of " + opts.httpUsers);
    diag::Report(std::string("web view on ") + web->scheme() + "://" + web->address() + "/");
  }
  diag::Report("listening on " + address);

  int sig = 0;
  for (;;) {
    sigwait(&sigs, &sig);
    if (sig != SIGHUP) break;
    if (sink) {
      if (auto failed = sink->Reopen(); !failed.ok()) diag::Report(failed.error().message());
    }
  }
  diag::Report(std::string(sig == SIGINT ? "interrupt" : "terminated") + ", stopping");
  // Open streams get the grace period to end on their own (and be
  // answered); those still open then are cancelled.
  (*server)->Shutdown(std::chrono::seconds(opts.graceSeconds));
  // The writer stores what it was given. A store that does not answer must
  // not hold the exit for ever.
  auto stored = std::async(std::launch::async, [&] {
    writer.reset();
    server->reset();
    web.reset();
    retention.reset();
    sink.reset();  // closes the files
  });
  if (stored.wait_for(kStoreGrace) != std::future_status::ready) {
    diag::Report("the store did not finish in time; exiting without it");
    _exit(0);
  }
  // Hooks already running finish, each within its time limit.
  hook.reset();
  return 0;
}
