#include "query/commands.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "query/job_format.h"
#include "query/run_format.h"
#include "store/store.h"
#include "text/escape.h"

namespace query {

namespace {

// How long follow waits between looks at the store.
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr int kTailLines = 10;    // shown of runs already going when follow starts
constexpr int kPage = 5000;       // lines read at a time
constexpr int kGrepLimit = 1000;  // lines show -grep prints unless told otherwise
constexpr int kPruneBatch = 200;  // runs deleted per transaction
constexpr int kRunsPage = 100;    // runs search looks at a time
constexpr int kJobsShown = 100;   // jobs listed unless told otherwise
// How long after an answered run's end follow waits for its outcome.
constexpr int64_t kOutcomeWaitNs = 1000000000;

int fail(const std::string& text) {
  diag::Report(text);
  return 1;
}

// Whole lines to standard output, flushed at once so a reader sees them.
bool emit(const std::string& text) {
  std::string line = text + "\n";
  return diag::WriteWhole(1, line).ok();
}

// Whether a line read live passes -grep, -since and -until, as FindLines
// would have picked it.
bool wanted(const Request& a, const store::Line& l) {
  if (a.sinceNs && l.receivedNs < a.sinceNs) return false;
  if (a.untilNs && l.receivedNs >= a.untilNs) return false;
  return a.grep.empty() || store::HoldsText(l.text, a.grep);
}

std::string lineOut(const Request& a, std::string_view cert, const store::Line& l) {
  if (a.cat) return l.text;
  return a.json ? LineJson(cert, l) : LineText(cert, l, a.local);
}

// Prints the lines of `run` after `*seq` that the arguments want, moving
// `*seq` on; false once standard output is gone, an error when the store
// fails.
sys::Result<bool> drain(store::Store& st, const store::Run& run, int64_t* seq, const Request& a) {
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

store::LineFilter lineFilter(const Request& a, int64_t run) {
  store::LineFilter f;
  f.run = run;
  f.text = a.grep;
  f.sinceNs = a.sinceNs;
  f.untilNs = a.untilNs;
  return f;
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
sys::Result<bool> begin(store::Store& st, const store::Run& run, std::optional<int> tail, const Request& a,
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

}  // namespace

int List(store::Store& st, const Request& a) {
  store::RunFilter f;
  f.cert = a.cert;
  f.limit = 50;
  f.sinceNs = a.sinceNs;
  f.untilNs = a.untilNs;
  f.failed = a.failed;
  f.ending = a.ending;
  if (a.limit) f.limit = static_cast<int>(a.limit);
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
  if (more) diag::Report("more matches: use -limit");
  return 0;
}

int Show(store::Store& st, const Request& a) {
  auto run = st.GetRun(a.runId);
  if (!run.ok()) return fail(run.error().message());
  if (!*run) return fail("no run " + a.run);
  if (!a.cat && !emit(a.json ? RunJson(**run) : RunHeader() + "\n" + RunText(**run, a.local))) return 1;
  store::LineFilter f = lineFilter(a, a.runId);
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
  if (more) diag::Report(a.grepSet ? "more matches: use -limit" : "more lines: use -limit");
  return 0;
}

int Follow(store::Store& st, const Request& a) {
  std::map<int64_t, Followed> followed;
  int64_t lastId = 0;
  bool oneRun = !a.run.empty();
  // Of the runs there already: one run whole, others from -since on, or
  // else their last lines, like a tail.
  std::optional<int> tail;
  if (a.tail) {
    tail = static_cast<int>(a.tail);
  } else if (!oneRun && !a.sinceNs) {
    tail = kTailLines;
  }
  std::vector<store::Run> first;
  if (oneRun) {
    auto run = st.GetRun(a.runId);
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
    if (!a.sinceNs) {
      // Detached runs are going too: their clients may resume them.
      f.ending = store::Ending::kDetached;
      auto detached = st.ListRuns(f);
      if (!detached.ok()) return fail(detached.error().message());
      recent->insert(recent->end(), detached->begin(), detached->end());
      std::sort(recent->begin(), recent->end(), [](const store::Run& x, const store::Run& y) { return x.id > y.id; });
    }
    for (auto it = recent->rbegin(); it != recent->rend(); ++it)
      if (it->id <= lastId && (store::Open(it->ending) || it->endNs >= a.sinceNs)) first.push_back(*it);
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
      bool over = !*now || !store::Open((*now)->ending);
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

int Prune(store::Store& st, const Request& a) {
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

int Search(store::Store& st, const Request& a) {
  store::RunFilter rf;
  rf.cert = a.cert;
  rf.untilNs = a.untilNs;  // a run begun at -until or later has no line before it
  rf.limit = kRunsPage;
  const int64_t most = a.limit ? a.limit : kGrepLimit;
  int64_t shown = 0;
  bool more = false;
  // Runs come newest first; the next page is of those begun no later than
  // the oldest seen so far, less those seen (runs may begin at one moment).
  std::set<int64_t> seen;
  while (!more) {
    auto runs = st.ListRunsHolding(rf, a.grep);
    if (!runs.ok()) return fail(runs.error().message());
    bool fresh = false;
    for (const auto& r : *runs) {
      if (!seen.insert(r.id).second) continue;
      fresh = true;
      store::LineFilter f = lineFilter(a, r.id);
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
          if (!emit(a.json ? LineJson(r.cert, l) : SearchText(r.cert, l, a.local))) return 1;
          shown++;
          f.afterSeq = l.seq;
        }
        if (more || lines->size() < static_cast<size_t>(f.limit)) break;
      }
      if (more) break;
      rf.untilNs = r.startNs + 1;
    }
    if (!fresh || runs->size() < static_cast<size_t>(rf.limit)) break;
  }
  if (more) diag::Report("more matches: use -limit");
  return 0;
}

int Jobs(store::Store& st, const Request& a) {
  store::JobFilter f;
  f.cert = a.cert;
  f.text = a.grep;
  f.state = a.state;
  f.nowNs = store::NowNs();
  int limit = a.limit ? static_cast<int>(a.limit) : kJobsShown;
  f.limit = limit + 1;  // one more tells whether there is more
  auto jobs = st.ListJobs(f);
  if (!jobs.ok()) return fail(jobs.error().message());
  bool more = jobs->size() > static_cast<size_t>(limit);
  if (more) jobs->resize(limit);
  if (a.json) {
    for (const auto& j : *jobs)
      if (!emit(JobJson(j))) return 1;
  } else {
    for (const auto& line : JobTable(*jobs, a.local))
      if (!emit(line)) return 1;
  }
  if (more) diag::Report("more jobs: use -limit");
  return 0;
}

int SetJobRule(store::Store& st, const std::string& cert, const std::string& name, const store::JobRule& rule) {
  // The job is looked up first, so that a mistyped certname or job name
  // gets the same plain answer from every store.
  store::JobFilter f;
  f.cert = cert;
  f.text = name;
  f.nowNs = store::NowNs();
  f.limit = 10000;
  auto jobs = st.ListJobs(f);
  if (!jobs.ok()) return fail(jobs.error().message());
  auto job =
      std::find_if(jobs->begin(), jobs->end(), [&](const store::Job& j) { return j.cert == cert && j.name == name; });
  std::string which = "job " + text::Token(name) + " of " + text::Token(cert);
  if (job == jobs->end()) return fail("no " + which + " (see morvix-server jobs)");
  if (auto set = st.SetJobRule(cert, name, rule); !set.ok()) return fail(set.error().message());
  std::string now;
  if (rule.muted) now = *rule.muted ? "muted" : "no longer muted";
  if (rule.periodNs) now = *rule.periodNs ? "period " + ShownPeriod(*rule.periodNs) + " (set)" : "period learned";
  return emit(which + ": " + now) ? 0 : 1;
}

}  // namespace query
