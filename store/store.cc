/*
 * Supplies the parts of a store that need no database: ending names, the failure rule, per-run
 * sums of a batch, text matching and default bodies for the optional Store methods. The defaults
 * build on the required methods: BeginRuns loops over BeginRun, ListRunsHolding takes candidates
 * from ListRuns and asks FindLines about them in turn, and FindLines pages through Lines. Errors
 * pass straight up and partial results are dropped. Open picks the backend from the form of the
 * spec.
 */
#include "store/store.h"

#include <atomic>
#include <chrono>
#include <iterator>
#include <unordered_map>

#include "store/postgres_store.h"
#include "store/sqlite_store.h"

namespace store {

namespace {

// An entry's position is the numeric value of its Ending, and both lookups below cast between the
// two, so a new ending goes at the same place here as in the enum.
constexpr std::string_view kEndingNames[] = {"running", "answered", "cancelled", "broken", "interrupted", "detached"};

}  // namespace

namespace {

bool endedBadly(Ending e) { return e == Ending::kBroken || e == Ending::kCancelled || e == Ending::kInterrupted; }

bool exitedBadly(const std::optional<int>& exitStatus, const std::string& signal) {
  return (exitStatus && *exitStatus != 0) || !signal.empty();
}

}  // namespace

// Without an outcome the ending alone decides: kAnswered is then no failure, while kBroken is one
// even with exit status 0.
bool Failed(Ending ending, const std::optional<Outcome>& outcome) {
  return endedBadly(ending) || (outcome && exitedBadly(outcome->exitStatus, outcome->signal));
}

bool Failed(const Run& run) { return endedBadly(run.ending) || exitedBadly(run.exitStatus, run.signal); }

std::string_view EndingName(Ending e) {
  // The cast turns a negative value into a huge index, so the one comparison below catches values
  // off either end of the table.
  size_t i = static_cast<size_t>(e);
  return i < std::size(kEndingNames) ? kEndingNames[i] : std::string_view();
}

std::optional<Ending> EndingFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kEndingNames); i++)
    if (kEndingNames[i] == name) return static_cast<Ending>(i);
  return std::nullopt;
}

std::vector<RunDelta> RunDeltas(const Batch& batch, const std::vector<bool>* stored) {
  std::vector<RunDelta> out;
  // Maps a run to its index in `out`, not to a pointer, because push_back may move the deltas.
  std::unordered_map<int64_t, size_t> at;
  auto indexOf = [&](int64_t run) -> size_t {
    auto [it, added] = at.try_emplace(run, out.size());
    if (added) out.push_back({run, 0, 0, std::nullopt, 0, -1, false});
    return it->second;
  };
  auto of = [&](int64_t run) -> RunDelta& { return out[indexOf(run)]; };
  // A stream's lines come in runs of one read or more: the run looked up
  // last is looked at first.
  int64_t lastRun = 0;
  size_t last = 0;
  for (size_t i = 0; i < batch.lines.size(); i++) {
    const Line& l = batch.lines[i];
    // The empty check covers the first line, whose run could equal lastRun's starting 0 before any
    // delta exists.
    if (out.empty() || l.run != lastRun) {
      last = indexOf(l.run);
      lastRun = l.run;
    }
    // Skipped after the lookup, so a run whose lines were all stored before still gets a delta,
    // with 0 lines.
    if (stored && !(*stored)[i]) continue;
    out[last].lines++;
    out[last].bytes += l.wireBytes;
  }
  for (const RunEnd& e : batch.ends) of(e.run).end = e;
  for (const Lost& l : batch.lost) of(l.run).lost += l.lines;
  // A hold fills in a delta but makes none: a run with no line, end or loss in this batch is
  // passed over.
  for (const Hold& h : batch.holds) {
    auto it = at.find(h.run);
    if (it == at.end()) continue;
    out[it->second].attach = h.attach;
    out[it->second].resumed = h.resumed;
  }
  return out;
}

sys::Result<std::vector<RunDelta>> Store::WriteCounted(const Batch& batch) {
  if (auto e = Write(batch); !e.ok()) return e.error();
  return RunDeltas(batch);
}

sys::Result<Resumed> Store::ResumeRun(int64_t, std::string_view) {
  Resumed r;
  r.refusal = Resumed::Refusal::kNoRun;
  return r;
}

sys::Result<std::vector<Run>> Store::InterruptDetached(int64_t) { return std::vector<Run>(); }

sys::Status Store::SetOutcome(int64_t, const Outcome&) {
  return sys::Error("set outcome: this store keeps no outcomes");
}

sys::Status Store::SetJob(int64_t, const JobStart&) { return sys::Error("set job: this store keeps no jobs"); }

sys::Result<std::vector<Job>> Store::ListJobs(const JobFilter&) { return std::vector<Job>(); }

sys::Result<JobCounts> Store::CountJobs(int64_t) { return JobCounts(); }

sys::Result<std::vector<LateJob>> Store::ClaimLateJobs(int64_t, int) { return std::vector<LateJob>(); }

sys::Status Store::SetJobRule(std::string_view, std::string_view, const JobRule&) {
  return sys::Error("set job rule: this store keeps no jobs");
}

sys::Result<std::vector<int64_t>> Store::BeginRuns(const std::vector<RunStart>& starts) {
  std::vector<int64_t> ids;
  ids.reserve(starts.size());
  for (const RunStart& s : starts) {
    // A failure midway returns the error alone; nothing here undoes the runs begun before it.
    auto id = BeginRun(s);
    if (!id.ok()) return id.error();
    ids.push_back(*id);
  }
  return ids;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FoldAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool HoldsText(std::string_view line, std::string_view text) {
  return FoldAscii(line).find(FoldAscii(text)) != std::string::npos;
}

sys::Result<std::vector<Line>> Store::FindLines(const LineFilter& f) {
  std::vector<Line> out;
  int64_t after = f.afterSeq;
  for (;;) {
    auto page = Lines(f.run, after, 5000);
    if (!page.ok()) return page.error();
    for (Line& l : *page) {
      // The cursor moves on for filtered lines too, or a page without a match would be read again
      // for ever.
      after = l.seq;
      if (f.sinceNs && l.receivedNs < f.sinceNs) continue;
      if (f.untilNs && l.receivedNs >= f.untilNs) continue;
      if (!f.text.empty() && !HoldsText(l.text, f.text)) continue;
      // Cut after matching, so text outside the part still counts. The min keeps substr from
      // throwing when textFrom lies past the end: "ok" from byte 5 gives an empty text.
      if (f.textFrom || f.textMax)
        l.text = l.text.substr(std::min<size_t>(l.text.size(), static_cast<size_t>(f.textFrom)),
                               f.textMax ? static_cast<size_t>(f.textMax) : std::string::npos);
      out.push_back(std::move(l));
      if (!f.last && out.size() == static_cast<size_t>(f.limit)) return out;
    }
    if (page->size() < 5000) break;
  }
  // Reached with too many matches when `last` is set: with limit 3 and 7 matches, the first 4 go
  // and order is kept.
  if (out.size() > static_cast<size_t>(f.limit)) out.erase(out.begin(), out.end() - f.limit);
  return out;
}

sys::Result<std::vector<Run>> Store::ListRunsHolding(const RunFilter& filter, std::string_view text) {
  RunFilter all = filter;
  // The caller's limit counts runs that hold the text, so it must not cut the candidates; the loop
  // below applies it.
  all.limit = 1000000;
  auto runs = ListRuns(all);
  if (!runs.ok()) return runs.error();
  std::vector<Run> out;
  for (const Run& r : *runs) {
    if (out.size() == static_cast<size_t>(filter.limit)) break;
    LineFilter lf;
    lf.run = r.id;
    lf.text = std::string(text);
    lf.limit = 1;
    auto hit = FindLines(lf);
    if (!hit.ok()) return hit.error();
    if (!hit->empty()) out.push_back(r);
  }
  return out;
}

namespace {

// Keeps nothing: the collector's own cost, for benchmarks.
class NullStore final : public Store {
 public:
  sys::Result<int64_t> BeginRun(const RunStart&) override { return ++runs_; }
  sys::Status Write(const Batch&) override { return {}; }
  sys::Status SetOutcome(int64_t, const Outcome&) override { return {}; }
  sys::Status SetJob(int64_t, const JobStart&) override { return {}; }
  sys::Result<std::vector<Run>> ListRuns(const RunFilter&) override { return std::vector<Run>(); }
  sys::Result<std::optional<Run>> GetRun(int64_t) override { return std::optional<Run>(); }
  sys::Result<std::vector<Line>> Lines(int64_t, int64_t, int) override { return std::vector<Line>(); }
  sys::Result<std::vector<Machine>> Machines(std::string_view, int) override { return std::vector<Machine>(); }
  sys::Result<int64_t> Prune(int64_t, int) override { return int64_t{0}; }
  sys::Result<int> SchemaVersion() override { return 0; }
  sys::Status Ping() override { return {}; }

 private:
  // Atomic, so that concurrent BeginRun calls get different ids; the first is 1.
  std::atomic<int64_t> runs_{0};
};

}  // namespace

sys::Result<std::unique_ptr<Store>> Open(const std::string& spec) {
  if (spec == "null:") return std::unique_ptr<Store>(std::make_unique<NullStore>());
  if (spec.rfind("postgres://", 0) == 0 || spec.rfind("postgresql://", 0) == 0) return OpenPostgres(spec);
  return OpenSqlite(spec);
}

}  // namespace store
