#include "query/commands.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <span>
#include <thread>

#include "config/flags.h"
#include "config/when.h"
#include "diag/diag.h"
#include "query/run_format.h"
#include "store/store.h"
#include "sys/syserr.h"

namespace query {

namespace {

constexpr char kFollowUsage[] =
    "Usage: morvix-server list [-db PATH|URL] [-cert NAME] [-grep TEXT] [-since WHEN] [-until WHEN]\n"
    "                          [-ended running|answered|cancelled|broken|interrupted] [-failed]\n"
    "                          [-limit N] [-json] [-local]\n"
    "       morvix-server show [-db PATH|URL] [-grep TEXT] [-since WHEN] [-until WHEN]\n"
    "                          [-tail N | -limit N] [-json] [-local] RUN\n"
    "       morvix-server follow [-db PATH|URL] [-grep TEXT] [-since WHEN] [-until WHEN]\n"
    "                          [-tail N] [-json] [-local] [-cert NAME | RUN]\n"
    "       morvix-server prune [-db PATH|URL] -retain DURATION\n"
    "\n"
    "  list     runs, newest first\n"
    "  show     one run and its lines\n"
    "  follow   lines as they arrive: of one run until it ends, or of every run of\n"
    "           one certname (or of every machine) until interrupted; a line\n"
    "           \"=== run N CERTNAME started ...\" and \"... ended HOW ...\" marks\n"
    "           each run's start and end\n"
    "  prune    delete the runs that ended longer ago than -retain, now\n"
    "\n"
    "  -db PATH|URL  the store (default morvix.db)\n"
    "  -cert NAME    only this certname\n"
    "  -grep TEXT    list: runs with a line holding TEXT; show, follow: only such\n"
    "                lines. Plain text, no wildcards; ASCII letters match in\n"
    "                either case, other characters only as they are\n"
    "  -since WHEN, -until WHEN\n"
    "                list: runs started in this span; show, follow: lines received\n"
    "                in it (follow stops at -until). A time (2024-05-01T12:00:00Z,\n"
    "                2024-05-01) or a duration ago (90m, 2d)\n"
    "  -ended HOW    only runs that ended so (running: not yet)\n"
    "  -failed       only failed runs: the command exited with a status other\n"
    "                than 0 or was ended by a signal, or the stream broke, was\n"
    "                cancelled or was interrupted\n"
    "  -limit N      list: at most N runs (default 50); show: at most N lines\n"
    "                (default all, 1000 with -grep); more is said on stderr\n"
    "  -tail N       show: the last N lines; follow: of runs already going, the\n"
    "                last N lines (default 10)\n"
    "  -retain DURATION  prune: keep runs that ended less than this ago (30d, 12h)\n"
    "  -json         one JSON object per line (times in UTC)\n"
    "  -local        text times in the local time zone instead of UTC\n";

// How long follow waits between looks at the store.
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr int kTailLines = 10;    // shown of runs already going when follow starts
constexpr int kPage = 5000;       // lines read at a time
constexpr int kGrepLimit = 1000;  // lines show -grep prints unless told otherwise
constexpr int kPruneBatch = 200;  // runs deleted per transaction
// How long after an answered run's end follow waits for its outcome.
constexpr int64_t kOutcomeWaitNs = 1000000000;

struct Args {
  std::string command, db = "morvix.db", cert, since, until, ended, run, grep;
  int64_t limit = 0, tail = 0, retainNs = 0;  // 0: not given
  bool json = false, local = false, failed = false;
  bool grepSet = false;
  int64_t sinceNs = 0, untilNs = 0;
};

int usageError(const std::string& text) {
  diag::Line("morvix-server: " + text);
  diag::WriteWhole(2, kFollowUsage);
  return 2;
}

int fail(const std::string& text) {
  diag::Line("morvix-server: " + text);
  return 1;
}

// Whole lines to standard output, flushed at once so a reader sees them.
bool emit(const std::string& text) {
  std::string line = text + "\n";
  return diag::WriteWhole(1, line).ok();
}

std::optional<int64_t> parseNumber(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
  return n;
}

// Whether a line read live passes -grep, -since and -until, as FindLines
// would have picked it.
bool wanted(const Args& a, const store::Line& l) {
  if (a.sinceNs && l.receivedNs < a.sinceNs) return false;
  if (a.untilNs && l.receivedNs >= a.untilNs) return false;
  return a.grep.empty() || store::HoldsText(l.text, a.grep);
}

std::string lineOut(const Args& a, std::string_view cert, const store::Line& l) {
  return a.json ? LineJson(cert, l) : LineText(cert, l, a.local);
}

int list(store::Store& st, const Args& a) {
  store::RunFilter f;
  f.cert = a.cert;
  f.limit = 50;
  f.sinceNs = a.sinceNs;
  f.untilNs = a.untilNs;
  f.failed = a.failed;
  if (!a.ended.empty()) {
    f.ending = store::EndingFromName(a.ended);
    if (!f.ending) return usageError("bad value for -ended: " + a.ended);
  }
  if (a.limit) {
    if (a.limit > 1000000) return usageError("bad value for -limit: " + std::to_string(a.limit));
    f.limit = static_cast<int>(a.limit);
  }
  int limit = f.limit;
  sys::Result<std::vector<store::Run>> runs = std::vector<store::Run>();
  if (a.grepSet) {
    f.limit = limit + 1;  // one more tells whether there is more
    runs = st.ListRunsHolding(f, a.grep);
  } else {
    runs = st.ListRuns(f);
  }
  if (!runs.ok()) return fail(runs.error().message());
  bool more = runs->size() > static_cast<size_t>(limit);
  if (more) runs->resize(limit);
  if (!a.json && !emit(RunHeader())) return 1;
  for (const auto& r : *runs)
    if (!emit(a.json ? RunJson(r) : RunText(r, a.local, kListedCommand))) return 1;
  if (more) diag::Line("morvix-server: more matches: use -limit");
  return 0;
}

// Prints the lines of `run` after `*seq` that the arguments want, moving
// `*seq` on; false once standard output is gone, an error when the store
// fails.
sys::Result<bool> drain(store::Store& st, const store::Run& run, int64_t* seq, const Args& a) {
  for (;;) {
    auto lines = st.Lines(run.id, *seq, kPage);
    if (!lines.ok()) return lines.error();
    for (const auto& l : *lines) {
      if (wanted(a, l) && !emit(lineOut(a, run.cert, l))) return false;
      *seq = l.seq;
    }
    if (lines->size() < kPage) return true;
  }
}

store::LineFilter lineFilter(const Args& a, int64_t run) {
  store::LineFilter f;
  f.run = run;
  f.text = a.grep;
  f.sinceNs = a.sinceNs;
  f.untilNs = a.untilNs;
  return f;
}

int show(store::Store& st, const Args& a) {
  auto id = parseNumber(a.run);
  if (!id) return usageError("show needs a run number");
  auto run = st.GetRun(*id);
  if (!run.ok()) return fail(run.error().message());
  if (!*run) return fail("no run " + a.run);
  if (!emit(a.json ? RunJson(**run) : RunHeader() + "\n" + RunText(**run, a.local))) return 1;
  store::LineFilter f = lineFilter(a, *id);
  if (a.tail) {
    f.last = true;
    f.limit = static_cast<int>(std::min<int64_t>(a.tail, 1000000));
    auto lines = st.FindLines(f);
    if (!lines.ok()) return fail(lines.error().message());
    for (const auto& l : *lines)
      if (!emit(lineOut(a, (*run)->cert, l))) return 1;
    return 0;
  }
  int64_t most = a.limit ? a.limit : a.grepSet ? kGrepLimit : INT64_MAX, shown = 0;
  bool more = false;
  for (;;) {
    // One line past the limit tells whether there is more.
    int64_t left = most - shown;
    f.limit = left >= kPage ? kPage : static_cast<int>(left + 1);
    auto lines = st.FindLines(f);
    if (!lines.ok()) return fail(lines.error().message());
    for (const auto& l : *lines) {
      if (shown == most) {
        more = true;
        break;
      }
      if (!emit(lineOut(a, (*run)->cert, l))) return 1;
      shown++;
      f.afterSeq = l.seq;
    }
    if (more || lines->size() < static_cast<size_t>(f.limit)) break;
  }
  if (more) diag::Line(a.grepSet ? "morvix-server: more matches: use -limit" : "morvix-server: more lines: use -limit");
  return 0;
}

// A run being followed: the lines after `seq` are still to be shown.
struct Followed {
  store::Run run;
  int64_t seq = 0;
};

// Starts following `run`: its start mark, then the lines already there that
// the arguments ask for: the last `tail`, or without one all of them.
// Lines that arrive later are drain's. False once standard output is gone,
// an error when the store fails.
sys::Result<bool> begin(store::Store& st, const store::Run& run, std::optional<int> tail, const Args& a,
                        Followed* out) {
  out->run = run;
  out->seq = 0;
  if (!emit(a.json ? RunEventJson("start", run) : RunStartText(run, a.local))) return false;
  store::LineFilter f = lineFilter(a, run.id);
  f.last = tail.has_value();
  f.limit = tail ? *tail : kPage;
  for (;;) {
    auto lines = st.FindLines(f);
    if (!lines.ok()) return lines.error();
    for (const auto& l : *lines) {
      if (!emit(lineOut(a, run.cert, l))) return false;
      f.afterSeq = l.seq;
    }
    if (f.last || lines->size() < static_cast<size_t>(f.limit)) break;
  }
  // The lines counted before the look above were all considered by it, so
  // drain need not read them again (they are numbered from 1; a batch that
  // failed leaves a gap, which only makes this smaller).
  out->seq = std::max(f.afterSeq, run.lines);
  return true;
}

int follow(store::Store& st, const Args& a) {
  std::map<int64_t, Followed> followed;
  int64_t lastId = 0;
  bool oneRun = !a.run.empty();
  // Of the runs there already: one run whole, others from -since on, or
  // else their last lines, like a tail.
  std::optional<int> tail;
  if (a.tail) {
    if (a.tail > 1000000) return usageError("bad value for -tail: " + std::to_string(a.tail));
    tail = static_cast<int>(a.tail);
  } else if (!oneRun && !a.sinceNs) {
    tail = kTailLines;
  }
  std::vector<store::Run> first;
  if (oneRun) {
    auto id = parseNumber(a.run);
    if (!id) return usageError("bad run number: " + a.run);
    auto run = st.GetRun(*id);
    if (!run.ok()) return fail(run.error().message());
    if (!*run) return fail("no run " + a.run);
    first.push_back(**run);
  } else {
    // Runs going now, and with -since those that ended since, oldest first;
    // later runs whole.
    store::RunFilter f;
    f.cert = a.cert;
    f.limit = 1;
    auto newest = st.ListRuns(f);
    if (!newest.ok()) return fail(newest.error().message());
    if (!newest->empty()) lastId = newest->front().id;
    if (!a.sinceNs) f.ending = store::Ending::kRunning;
    f.limit = 1000;
    auto recent = st.ListRuns(f);
    if (!recent.ok()) return fail(recent.error().message());
    for (auto it = recent->rbegin(); it != recent->rend(); ++it)
      if (it->id <= lastId && (it->ending == store::Ending::kRunning || it->endNs >= a.sinceNs)) first.push_back(*it);
  }
  for (const auto& r : first) {
    // A run begun after -until has no line in the span.
    if (a.untilNs && r.startNs >= a.untilNs && !oneRun) continue;
    auto shown = begin(st, r, tail, a, &followed[r.id]);
    if (!shown.ok()) return fail(shown.error().message());
    if (!*shown) return 1;
  }
  for (;;) {
    // Past -until nothing more can come: one last look, then stop.
    bool closing = a.untilNs && store::NowNs() >= a.untilNs;
    if (!oneRun) {
      store::RunFilter f;
      f.cert = a.cert;
      f.afterId = lastId;
      f.limit = 1000;
      auto fresh = st.ListRuns(f);
      if (!fresh.ok()) return fail(fresh.error().message());
      for (const auto& r : *fresh) {
        lastId = r.id;
        if (a.untilNs && r.startNs >= a.untilNs) continue;
        Followed& fl = followed[r.id];
        fl.run = r;
        fl.seq = 0;
        if (!emit(a.json ? RunEventJson("start", r) : RunStartText(r, a.local))) return 1;
      }
    }
    for (auto it = followed.begin(); it != followed.end();) {
      // Whether it has ended is read before its lines: every line of an
      // ended run is committed with or before its end.
      auto now = st.GetRun(it->first);
      if (!now.ok()) return fail(now.error().message());
      bool over = !*now || (*now)->ending != store::Ending::kRunning;
      // A client that tells the outcome does so right after its answer:
      // the end mark waits a moment for it, so that it can say how the
      // command ended.
      if (over && *now && (*now)->ending == store::Ending::kAnswered && !HasOutcome(**now) &&
          store::NowNs() - (*now)->endNs < kOutcomeWaitNs)
        over = false;
      auto shown = drain(st, it->second.run, &it->second.seq, a);
      if (!shown.ok()) return fail(shown.error().message());
      if (!*shown) return 1;
      if (over) {
        std::string mark = !*now    ? (a.json ? RunEventJson("gone", it->second.run) : RunGoneText(it->second.run))
                           : a.json ? RunEventJson("end", **now)
                                    : RunEndText(**now, a.local);
        if (!emit(mark)) return 1;
        if (oneRun) return 0;
        it = followed.erase(it);
      } else {
        ++it;
      }
    }
    if (closing) return 0;
    std::this_thread::sleep_for(kPoll);
  }
}

int prune(store::Store& st, const Args& a) {
  int64_t cutoff = store::NowNs() - a.retainNs;
  int64_t total = 0;
  for (;;) {
    auto n = st.Prune(cutoff, kPruneBatch);
    if (!n.ok()) {
      if (total) emit("runs pruned: " + std::to_string(total) + " (then stopped by an error)");
      return fail(n.error().message());
    }
    total += *n;
    if (*n < kPruneBatch) break;
  }
  return emit("runs pruned: " + std::to_string(total) + " (ended before " + ShownTime(cutoff, 0, a.local) + ")") ? 0
                                                                                                                 : 1;
}

}  // namespace

bool IsCommand(std::string_view word) {
  return word == "list" || word == "show" || word == "follow" || word == "prune";
}

int Main(const std::vector<std::string>& args) {
  Args a;
  a.command = args[0];
  // kFollowUsage, written by hand, describes the options. A run number may
  // come before, between or after them.
  config::FlagSet fs;
  fs.CollectPositionals();
  fs.Text("db", &a.db, a.db, "");
  fs.Text("cert", &a.cert, "", "");
  fs.Text("since", &a.since, "", "");
  fs.Text("until", &a.until, "", "");
  fs.Text("ended", &a.ended, "", "");
  fs.Text("grep", &a.grep, "", "");
  fs.Int("limit", &a.limit, 0, 1, "");
  fs.Int("tail", &a.tail, 0, 1, "");
  fs.Duration("retain", &a.retainNs, 0, "");
  fs.Switch("json", &a.json, "");
  fs.Switch("local", &a.local, "");
  fs.Switch("failed", &a.failed, "");
  config::FlagResult parsed = fs.Parse(std::span(args).subspan(1));
  switch (parsed.kind) {
    case config::FlagResult::Kind::kHelp: fputs(kFollowUsage, stdout); return 0;
    case config::FlagResult::Kind::kError:
      if (parsed.problem == config::FlagResult::Problem::kBadValue && parsed.flag == "retain")
        return usageError("bad value for -retain (a duration such as 30d or 12h expected): " + parsed.value);
      return usageError(config::OptionError(parsed));
    case config::FlagResult::Kind::kParsed: break;
  }
  if (parsed.rest.size() > 1) return usageError("unexpected argument: " + parsed.rest[1]);
  if (!parsed.rest.empty()) a.run = parsed.rest[0];
  // Which options each command takes, besides -db.
  struct Takes {
    std::string_view command, options;
  };
  constexpr Takes kTakes[] = {{"list", " cert grep since until ended failed limit json local "},
                              {"show", " grep since until tail limit json local "},
                              {"follow", " cert grep since until tail json local "},
                              {"prune", " retain local "}};
  for (const Takes& t : kTakes) {
    if (t.command != a.command) continue;
    for (const std::string& g : parsed.set)
      if (g != "db" && t.options.find(" " + g + " ") == std::string_view::npos)
        return usageError("-" + g + " does not go with " + a.command);
  }
  a.grepSet = parsed.WasSet("grep");
  if (a.grepSet && a.grep.empty()) return usageError("-grep needs some text");
  bool wantsRun = a.command == "show";
  if ((a.command == "list" || a.command == "prune") && !a.run.empty())
    return usageError("unexpected argument: " + a.run);
  if (wantsRun && a.run.empty()) return usageError("show needs a run number");
  if (a.command == "follow" && !a.run.empty() && !a.cert.empty())
    return usageError("follow takes -cert or a run, not both");
  if (a.tail && a.limit) return usageError("-tail and -limit do not go together");
  if (a.command == "prune" && !a.retainNs) return usageError("prune needs -retain");
  if (!a.since.empty()) {
    auto t = config::ParseWhen(a.since, store::NowNs());
    if (!t) return usageError("bad value for -since: " + a.since);
    a.sinceNs = *t;
  }
  if (!a.until.empty()) {
    auto t = config::ParseWhen(a.until, store::NowNs());
    if (!t) return usageError("bad value for -until: " + a.until);
    a.untilNs = *t;
  }
  // Reading never creates a store: a mistyped path is an error.
  bool postgres = a.db.rfind("postgres://", 0) == 0 || a.db.rfind("postgresql://", 0) == 0;
  if (!postgres && access(a.db.c_str(), F_OK) != 0) return fail(sys::ErrnoError("open " + a.db, errno).message());
  auto st = store::Open(a.db);
  if (!st.ok()) return fail(st.error().message());
  if (a.command == "list") return list(**st, a);
  if (a.command == "show") return show(**st, a);
  if (a.command == "prune") return prune(**st, a);
  return follow(**st, a);
}

}  // namespace query
