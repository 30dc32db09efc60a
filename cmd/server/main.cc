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
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/hook_url.h"
#include "cmd/server/options.h"
#include "cmd/server/subcommands.h"
#include "collector/failure_hook.h"
#include "collector/ingest.h"
#include "collector/late_jobs.h"
#include "collector/lease.h"
#include "collector/resume_grace.h"
#include "collector/retention.h"
#include "collector/sink.h"
#include "collector/writer.h"
#include "diag/diag.h"
#include "diag/rate_log.h"
#include "engine/gate.h"
#include "engine/server.h"
#include "metrics/metrics.h"
#include "net/listener.h"
#include "net/server_tls.h"
#include "net/tls.h"
#include "store/store.h"
#include "web/web.h"

namespace {

// How long past the grace period the store may take to keep what it was
// given before the collector exits anyway.
constexpr std::chrono::seconds kStoreGrace{10};

// An SQLite store this start created, removed (with its journal files) if
// the start fails after all: a mistyped option leaves nothing behind.
std::string createdStore;

[[noreturn]] void Fail(const std::string& text) {
  diag::Report(text);
  if (!createdStore.empty())
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((createdStore + suffix).c_str());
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

// The signals are taken with sigwait; blocked before any thread starts, so
// that none of them is chosen to receive them. SIGHUP, which log rotation
// sends, must never end the collector.
sigset_t BlockSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) reached by the store is a store that
  // refuses writes, answered and reported as such, not a reason to die.
  signal(SIGXFSZ, SIG_IGN);
  return sigs;
}

engine::Limits LimitsFor(const collector::Options& opts) {
  engine::Limits limits;
  limits.maxStreams = opts.maxStreams;
  limits.maxConnectionStreams = opts.maxConnectionStreams;
  limits.maxSourceStreams = opts.maxSourceStreams;
  limits.maxSourceConnections = opts.maxSourceConnections;
  limits.maxCertStreams = opts.maxCertStreams;
  limits.maxConnections =
      opts.maxConnections > 0 ? opts.maxConnections : engine::ConnectionsFor(static_cast<long long>(RaiseFileLimit()));
  return limits;
}

std::unique_ptr<collector::Sink> OpenSink(const collector::Options& opts) {
  if (!opts.outDir.empty()) {
    auto dir = collector::DirectorySink::Create(opts.outDir);
    if (!dir.ok()) Fail(dir.error().message());
    return std::move(*dir);
  }
  if (opts.print) return collector::ConsoleSink();  // never both
  return nullptr;
}

std::shared_ptr<net::TlsContext> LoadTls(const collector::Options& opts) {
  if (opts.tlsCert.empty()) return nullptr;
  auto loaded = net::LoadServerTls({.certFile = opts.tlsCert,
                                    .keyFile = opts.tlsKey,
                                    .clientCaFile = opts.clientCa,
                                    .clientCaOption = "-client-ca"});
  if (!loaded.ok()) Fail(loaded.error().message());
  return std::move(*loaded);
}

// The store, with the runs that a collector before this one (or beside it,
// in a shared database) left running when it died ended: they never will
// on their own.
std::unique_ptr<store::Store> OpenStore(const collector::Options& opts) {
  const bool url = opts.db.find("://") != std::string::npos;
  if (!url && opts.db != "null:" && access(opts.db.c_str(), F_OK) != 0) createdStore = opts.db;
  auto db = store::Open(opts.db);
  if (!db.ok()) Fail(db.error().message());
  auto orphans = (*db)->InterruptOrphans();
  if (!orphans.ok()) Fail(orphans.error().message());
  if (*orphans > 0)
    diag::Report(std::to_string(*orphans) + (*orphans == 1 ? " run" : " runs") +
                 " left running by a collector that died, now detached until resumed or past the resume grace");
  return std::move(*db);
}

std::unique_ptr<collector::Retention> StartRetention(const collector::Options& opts) {
  if (opts.retainNs <= 0) return nullptr;
  auto own = store::Open(opts.db);
  if (!own.ok()) Fail(own.error().message());
  return std::make_unique<collector::Retention>(std::move(*own), opts.retainNs);
}

std::unique_ptr<web::WebView> StartWeb(const collector::Options& opts, const metrics::Metrics* metrics) {
  if (opts.http.empty()) return nullptr;
  auto reader = store::Open(opts.db);
  if (!reader.ok()) Fail(reader.error().message());
  web::WebOptions wo;
  wo.address = opts.http;
  wo.certFile = opts.httpCert.empty() ? opts.tlsCert : opts.httpCert;
  wo.keyFile = opts.httpCert.empty() ? opts.tlsKey : opts.httpKey;
  wo.usersFile = opts.httpUsers;
  wo.hosts = opts.httpHosts;
  auto started = web::WebView::Start(wo, std::move(*reader), metrics);
  if (!started.ok()) Fail(started.error().message());
  return std::move(*started);
}

// What the hook reads of a run (its job, start and last lines), on the
// hook's threads: through a store object of its own, not the writer's, one
// call at a time.
std::function<sys::Result<collector::RunFacts>(int64_t, int)> HookLookup(const collector::Options& opts) {
  auto opened = store::Open(opts.db);
  if (!opened.ok()) Fail(opened.error().message());
  struct Reader {
    std::mutex mu;
    std::unique_ptr<store::Store> db;
  };
  auto reader = std::make_shared<Reader>();
  reader->db = std::move(*opened);
  return [reader](int64_t run, int lines) -> sys::Result<collector::RunFacts> {
    std::lock_guard<std::mutex> hold(reader->mu);
    auto got = reader->db->GetRun(run);
    if (!got.ok()) return got.error();
    if (!got->has_value()) return sys::Error("no run " + std::to_string(run));
    collector::RunFacts facts;
    facts.job = (*got)->job;
    facts.startNs = (*got)->startNs;
    store::LineFilter last;
    last.run = run;
    last.last = true;
    last.limit = lines;
    last.textMax = 65536;  // a bounded share of each line, however long
    auto found = reader->db->FindLines(last);
    if (!found.ok()) return found.error();
    for (store::Line& l : *found) facts.tail.push_back(std::move(l.text));
    return facts;
  };
}

// Outlives the writer, which tells it of runs that end broken.
std::unique_ptr<collector::FailureHook> StartHook(const collector::Options& opts, const web::WebView* web) {
  if (opts.onFailure.empty()) return nullptr;
  collector::FailureHook::Settings hs;
  hs.lookup = HookLookup(opts);
  hs.argv = opts.onFailure;
  hs.timeout = std::chrono::milliseconds(opts.onFailureTimeoutNs / 1000000);
  if (web != nullptr || !opts.httpUrl.empty())
    hs.urlBase =
        collector::HookUrlBase(opts.httpUrl, web ? web->scheme() : "", web ? web->address() : "", opts.httpHosts);
  return std::make_unique<collector::FailureHook>(std::move(hs), [](std::string_view line) { diag::Report(line); });
}

// Waits for SIGINT or SIGTERM; SIGHUP reopens the -out files.
int AwaitStop(const sigset_t& sigs, collector::Sink* sink) {
  int sig = 0;
  for (;;) {
    sigwait(&sigs, &sig);
    if (sig != SIGHUP) return sig;
    if (sink != nullptr) {
      if (auto failed = sink->Reopen(); !failed.ok()) diag::Report(failed.error().message());
    }
  }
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

  // What can fail on an option comes before the store is made.
  const sigset_t sigs = BlockSignals();
  const engine::Limits limits = LimitsFor(opts);
  auto listener = net::Listen(opts.listen);
  if (!listener.ok()) Fail(listener.error().message());
  const std::string address = listener->address;
  std::shared_ptr<net::TlsContext> tls = LoadTls(opts);
  std::unique_ptr<collector::Sink> sink = OpenSink(opts);

  std::unique_ptr<store::Store> db = OpenStore(opts);
  collector::Lease lease(db.get(), std::chrono::seconds(store::kLeaseRenewalSeconds));
  std::unique_ptr<collector::Retention> retention = StartRetention(opts);
  metrics::Metrics metrics;
  std::unique_ptr<web::WebView> web = StartWeb(opts, &metrics);
  std::unique_ptr<collector::FailureHook> hook = StartHook(opts, web.get());
  auto writer = std::make_unique<collector::Writer>(db.get(), &metrics, hook.get());
  // Detached runs nobody resumed in time end as interrupted: failures, told
  // to the hook then (not when they were detached).
  auto resumeGrace = std::make_unique<collector::ResumeGrace>(db.get(), opts.resumeGraceNs,
                                                              [hook = hook.get(), &metrics](collector::FailedRun run) {
                                                                metrics.RunEnded(store::Ending::kInterrupted);
                                                                if (hook) hook->Submit(std::move(run));
                                                              });
  // Late jobs go to the hook, and the jobs are counted for /metrics, on the
  // sweep's own thread: the store object locks each call, as for the grace.
  std::function<void(collector::FailedRun)> late;
  if (hook) late = [hook = hook.get()](collector::FailedRun run) { hook->Submit(std::move(run)); };
  auto lateJobs = std::make_unique<collector::LateJobs>(db.get(), &metrics, std::move(late));

  // The ingest on the engine.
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
  engine::Budget unfinished(int64_t{opts.unfinishedMiB} << 20);
  engine::Settings settings;
  settings.service = &ingest;
  settings.gate = &gate;
  settings.metrics = &metrics;
  settings.log = &log;
  settings.tls = tls;
  settings.clientCertificates = context.verifyClients;
  settings.maxMessage = collector::kMaxMessage;
  settings.unfinished = &unfinished;
  auto server = engine::Server::Start(std::move(*listener), settings);
  if (!server.ok()) Fail(server.error().message());
  createdStore.clear();  // started: the store is the collector's now
  if (web) {
    diag::Report(opts.httpUsers.empty() ? "web view without authentication, so on a loopback address only"
                                        : "web view asks for the users of " + opts.httpUsers);
    diag::Report(std::string("web view on ") + web->scheme() + "://" + web->address() + "/");
  }
  diag::Report("listening on " + address);

  const int sig = AwaitStop(sigs, sink.get());
  diag::Report(std::string(sig == SIGINT ? "interrupt" : "terminated") + ", stopping");
  // Open streams get the grace period to end on their own (and be
  // answered); those still open then are cancelled.
  (*server)->Shutdown(std::chrono::seconds(opts.graceSeconds));
  // The writer stores what it was given. A store that does not answer must
  // not hold the exit for ever.
  auto stored = std::async(std::launch::async, [&] {
    writer.reset();
    resumeGrace.reset();
    lateJobs.reset();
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
