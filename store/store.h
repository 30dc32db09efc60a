// Runs and their lines, kept for following and searching. One run is one
// SendLog stream; its lines are numbered from 1 in the order they arrived.
// Two implementations sit behind the one interface: SQLite (a file, the
// default) and PostgreSQL (shared by several collectors).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/job.h"
#include "sys/result.h"

namespace store {

// How a run ended. kRunning until its stream is over; kInterrupted when
// its collector died first (closed by the next collector to start, or by a
// live one sharing the database). kDetached is not an end: the run's
// connection broke or its collector stopped, and its client may resume it
// on a new stream; nobody did within the grace, and it becomes interrupted.
enum class Ending { kRunning, kAnswered, kCancelled, kBroken, kInterrupted, kDetached };

// "running", "answered", "cancelled", "broken", "interrupted", "detached";
// empty for a value that names no ending.
std::string_view EndingName(Ending e);
std::optional<Ending> EndingFromName(std::string_view name);

struct RunStart {
  std::string cert;  // as the peer sent it: any bytes
  std::string peer;  // the peer's address, e.g. "ipv4:127.0.0.1:40000"
  bool tls = false;
  int64_t startNs = 0;        // server clock, nanoseconds since the epoch
  bool certVerified = false;  // the peer's certificate was verified
};

// How the client's command ended, as the client tells it.
struct Outcome {
  std::string command;            // any bytes
  std::optional<int> exitStatus;  // none: not told, or killed by a signal
  std::string signal;             // the signal that ended it; empty if none
  int64_t durationNs = 0;         // 0: not known
  // The job name the client was given; empty: none given. The run joins
  // its job here when StartRun did not place it already.
  std::string job = {};
};

struct Run {
  int64_t id = 0;
  std::string cert, peer;
  bool tls = false;
  int64_t startNs = 0;
  int64_t endNs = 0;  // 0 while running
  Ending ending = Ending::kRunning;
  int64_t lines = 0;
  int64_t bytes = 0;  // of the lines' wire text
  // The outcome, once told (empty, none, empty, 0 until then). Each has an
  // initialiser, so that a brace-initialised Run may leave them out.
  std::string command = {};
  std::optional<int> exitStatus = {};
  std::string signal = {};
  int64_t durationNs = 0;
  bool certVerified = false;
  // Lines its client had to drop while no collector took them.
  int64_t lostLines = 0;
  // When it was detached, while it is; 0 otherwise.
  int64_t detachedNs = 0;
  // The job it belongs to (job.h); empty until its client told it.
  std::string job = {};
  // Why it ended broken, in the store's or the stream's words; empty for
  // any other ending, or when none was told.
  std::string reason = {};
};

// Whether a run may still get lines: running, or detached (its client may
// resume it).
inline bool Open(Ending e) { return e == Ending::kRunning || e == Ending::kDetached; }

// Whether a run failed: its stream broke, was cancelled or was interrupted,
// or its command exited with a status other than 0 or was ended by a signal.
// RunFilter's `failed` picks exactly these runs.
bool Failed(Ending ending, const std::optional<Outcome>& outcome);
bool Failed(const Run& run);

struct Line {
  int64_t run = 0;
  // 1, 2, ... within the run, as the caller numbers it: the client's
  // number, or the line's place in its stream. A (run, seq) stored already
  // is not stored again, and counts nowhere.
  int64_t seq = 0;
  uint64_t clientTime = 0;  // the client's timestamp, Unix seconds
  int64_t receivedNs = 0;   // server clock
  std::string pipe;
  std::string text;       // unwrapped from the echo form, or the raw text
  bool echoForm = true;   // false: `text` is what arrived, not in echo form
  int64_t wireBytes = 0;  // the LogLine message's size on the wire
};

// A run's end, written with (or after) the batch that holds its last line.
struct RunEnd {
  int64_t run = 0;
  Ending ending = Ending::kAnswered;
  int64_t endNs = 0;
  std::string reason = {};  // kBroken: why; kept with the run
};

// What one stream holds of its run: the run's attach count when the
// stream took it (0 for the stream that began it; each resume adds one).
// The stream's end applies only while the run's count is still this one,
// so that an older stream's late end never undoes a newer resume.
struct Hold {
  int64_t run = 0;
  int64_t attach = 0;
  // The stream resumed the run: its lines may repeat lines stored already.
  bool resumed = false;
};

// Lines of a run that its client had to drop (added to the run's count).
struct Lost {
  int64_t run = 0;
  int64_t lines = 0;
};

// What one transaction writes. Each run's counters grow by what the batch
// really stores of it, in the same transaction, so they never count a line
// that a failed batch lost, nor a line stored before.
struct Batch {
  std::vector<Line> lines;
  std::vector<RunEnd> ends;
  // Runs whose stream was dropped before it gave a single line (a peer that
  // opens and resets streams): removed, not kept as failed runs.
  std::vector<int64_t> drops = {};
  std::vector<Lost> lost = {};
  // The streams' holds on the runs of the batch; an end of a run with no
  // hold here applies whatever the run's attach count.
  std::vector<Hold> holds = {};
};

// What a batch adds to one run: its lines and their wire bytes, lost lines,
// and its end if the batch ends it.
struct RunDelta {
  int64_t run = 0;
  int64_t lines = 0;
  int64_t bytes = 0;
  std::optional<RunEnd> end;
  int64_t lost = 0;
  int64_t attach = -1;   // the batch's hold on the run; -1 when it has none
  bool resumed = false;  // as the hold says
};

// The batch's deltas, one per run it touches, in the order runs first
// appear; with `stored`, only the lines it marks count (one flag per line).
std::vector<RunDelta> RunDeltas(const Batch& batch, const std::vector<bool>* stored = nullptr);

// What resuming a run found.
struct Resumed {
  enum class Refusal { kNone, kNoRun, kOtherCert, kEnded };
  Refusal refusal = Refusal::kNone;
  Ending ending = Ending::kRunning;  // kEnded: how the run ended
  int64_t attach = 0;                // the run's attach count, now the resumer's
  int64_t lastSeq = 0;               // the last line number stored; 0 for none
  int64_t lines = 0;                 // lines stored
};

struct RunFilter {
  std::string cert;     // exact certname; empty: any
  int64_t sinceNs = 0;  // started at or after; 0: any
  int64_t untilNs = 0;  // started before; 0: any
  std::optional<Ending> ending;
  int64_t afterId = 0;  // only runs with a larger id (for following)
  // Only runs that failed: a non-zero exit status, a signal, or an ending
  // of broken, cancelled or interrupted.
  bool failed = false;
  int limit = 100;  // newest first, unless afterId is set (then oldest first)
};

struct Machine {
  std::string cert;
  Run latest;
  int64_t runs = 0;
};

// A line found by a search, with its run's certname.
struct Hit {
  std::string cert;
  Line line;
};

// Which lines of one run a reader wants (FindLines).
struct LineFilter {
  int64_t run = 0;
  int64_t afterSeq = 0;  // only lines with a larger seq
  std::string text;      // only lines holding it (see HoldsText); empty: any
  int64_t sinceNs = 0;   // received at or after; 0: any
  int64_t untilNs = 0;   // received before; 0: any
  bool last = false;     // the last `limit` lines that match, not the first
  int limit = 1000;
  // Only part of each line's text: from byte `textFrom`, at most `textMax`
  // bytes (0: to the end), so that a reader holds a bounded amount of a
  // line however long it is. Matching `text` looks at the whole line.
  int64_t textFrom = 0;
  int64_t textMax = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Records a new run and returns its id.
  virtual sys::Result<int64_t> BeginRun(const RunStart& start) = 0;
  // Records new runs, their ids in order; a store that can does it in one
  // transaction, so that a burst of starts costs one commit.
  virtual sys::Result<std::vector<int64_t>> BeginRuns(const std::vector<RunStart>& starts);
  // Writes the lines and ends in one transaction.
  virtual sys::Status Write(const Batch& batch) = 0;
  // The same, and what it really stored of each run (lines stored before
  // are not counted). The base version takes every line as new.
  virtual sys::Result<std::vector<RunDelta>> WriteCounted(const Batch& batch);
  // Takes the run over for a new stream of `cert`'s, if it is running,
  // detached or interrupted: it is running again, its attach count one
  // more. Anything else is refused, and the run left as it is.
  virtual sys::Result<Resumed> ResumeRun(int64_t run, std::string_view cert);
  // Ends as interrupted every run detached before `beforeNs` (at the time
  // of its last line, or its start), and returns them.
  virtual sys::Result<std::vector<Run>> InterruptDetached(int64_t beforeNs);
  // Records how the run's command ended (replacing what was told before);
  // an error when there is no such run.
  virtual sys::Status SetOutcome(int64_t run, const Outcome& o);

  // Jobs (job.h). The base versions keep no jobs: SetJob and SetJobRule
  // fail, the readers find none.
  //
  // Places a running run in its job (the job name, or else the command
  // text), made if new, as its latest start; the run's command is `s.command`
  // until its outcome says otherwise. A run placed already stays where it
  // is; an error when there is no such run.
  virtual sys::Status SetJob(int64_t run, const JobStart& s);
  virtual sys::Result<std::vector<Job>> ListJobs(const JobFilter& filter);
  virtual sys::Result<JobCounts> CountJobs(int64_t nowNs);
  // The jobs late at `nowNs` that were not handed out yet for their latest
  // start, at most `limit`, now marked as handed out: each lateness is
  // claimed once, whichever collector sharing the store asks.
  virtual sys::Result<std::vector<LateJob>> ClaimLateJobs(int64_t nowNs, int limit);
  // An error when there is no such job.
  virtual sys::Status SetJobRule(std::string_view cert, std::string_view name, const JobRule& rule);

  virtual sys::Result<std::vector<Run>> ListRuns(const RunFilter& filter) = 0;
  // Nothing when there is no such run.
  virtual sys::Result<std::optional<Run>> GetRun(int64_t id) = 0;
  // Lines of a run with seq > afterSeq, in order, at most `limit`.
  virtual sys::Result<std::vector<Line>> Lines(int64_t run, int64_t afterSeq, int limit) = 0;
  // Every certname with its latest run, those with the newest run first;
  // `certPart` empty or a part of the certname.
  virtual sys::Result<std::vector<Machine>> Machines(std::string_view certPart, int limit) = 0;
  // Deletes at most `maxRuns` runs that ended before `beforeNs`, with their
  // lines, in short transactions; returns how many went (less than
  // `maxRuns` once nothing more is due). Called repeatedly so that ingest is
  // never held up for long. Lines of a run that went are never read again;
  // PostgreSQL keeps lines in one partition per day and drops each day
  // whole, once it is wholly before the cutoff and no run that stays has
  // lines in it (a day such a run holds for more than a day longer loses
  // the others' lines row by row, counted in the result as runs).
  virtual sys::Result<int64_t> Prune(int64_t beforeNs, int maxRuns) = 0;
  // The schema version the store is at.
  virtual sys::Result<int> SchemaVersion() = 0;

  // For the collector alone (readers never call these). Detaches every
  // run whose collector is gone (detached now: its client may resume it
  // within the grace), and returns how many. SQLite has one collector to a
  // file: every run still running is its predecessor's. In PostgreSQL the
  // store takes a lease as a collector (the runs it begins or resumes from
  // then on are its own) and detaches the runs of collectors whose lease
  // ran out.
  virtual sys::Result<int64_t> InterruptOrphans() { return int64_t{0}; }
  // Renews the lease taken by InterruptOrphans (call it every
  // kLeaseRenewalSeconds; it lasts kLeaseSeconds) and detaches the runs of
  // collectors whose lease ran out meanwhile; returns how many. Nothing to
  // do for SQLite.
  virtual sys::Result<int64_t> RenewLease() { return int64_t{0}; }
  // A small write that changes nothing (a row added and removed in one
  // transaction): whether the store takes writes, asked when nothing else
  // writes, so that a store that refused one finds out when it takes them
  // again. The base version writes nothing and says yes.
  virtual sys::Status ProbeWrite() { return {}; }
  // A cheap round trip to the database, for health checks: nothing when it
  // answers. A PostgreSQL store reconnects here too when it has to.
  virtual sys::Status Ping() {
    auto v = SchemaVersion();
    if (!v.ok()) return v.error();
    return {};
  }
  // The lines of one run that `filter` picks, in order of seq. The base
  // version pages through Lines; the stores do it in one query.
  virtual sys::Result<std::vector<Line>> FindLines(const LineFilter& filter);
  // What ListRuns(filter) gives, of the runs with a line holding `text`
  // (HoldsText). The base version reads every line of the candidates.
  virtual sys::Result<std::vector<Run>> ListRunsHolding(const RunFilter& filter, std::string_view text);
};

// Opens (creating and migrating as needed) the store that `spec` names:
// "postgres://..." or "postgresql://..." for PostgreSQL, "null:" for a store
// that keeps nothing (to measure the collector alone), anything else is the
// path of an SQLite file.
sys::Result<std::unique_ptr<Store>> Open(const std::string& spec);

// A collector's lease on its runs, and how often it renews it.
inline constexpr int kLeaseSeconds = 60;
inline constexpr int kLeaseRenewalSeconds = 10;

// Nanoseconds since the epoch, now.
int64_t NowNs();

// `s` with the ASCII capitals made small, every other byte as it is.
std::string FoldAscii(std::string_view s);

// Whether `line` holds `text` as a run of bytes, ASCII letters of either
// case matching. Only ASCII is folded: the text is any bytes, not always
// UTF-8, and both stores can fold ASCII the same way in SQL. Nothing in
// `text` is a wildcard.
bool HoldsText(std::string_view line, std::string_view text);

}  // namespace store
