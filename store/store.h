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

#include "sys/result.h"

namespace store {

// How a run ended. kRunning until its stream is over; kInterrupted when
// its collector died first (closed by the next collector to start, or by a
// live one sharing the database).
enum class Ending { kRunning, kAnswered, kCancelled, kBroken, kInterrupted, kDetached };

// "running", "answered", "cancelled", "broken", "interrupted", "detached"; empty for a
// value that names no ending.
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
  int64_t lostLines = 0;
  int64_t detachedNs = 0;
};

// Whether a run failed: its stream broke, was cancelled or was interrupted,
// or its command exited with a status other than 0 or was ended by a signal.
// RunFilter's `failed` picks exactly these runs.
bool Failed(Ending ending, const std::optional<Outcome>& outcome);
bool Failed(const Run& run);

struct Line {
  int64_t run = 0;
  int64_t seq = 0;          // 1, 2, ... within the run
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
};

// What one transaction writes. Each run's counters grow by what the batch
// stores of it, in the same transaction, so they never count a line that a
// failed batch lost.
struct Batch {
  std::vector<Line> lines;
  std::vector<RunEnd> ends;
  // Runs whose stream was dropped before it gave a single line (a peer that
  // opens and resets streams): removed, not kept as failed runs.
  std::vector<int64_t> drops = {};
};

// What a batch adds to one run: its lines and their wire bytes, and its end
// if the batch ends it.
struct RunDelta {
  int64_t run = 0;
  int64_t lines = 0;
  int64_t bytes = 0;
  std::optional<RunEnd> end;
};

// The batch's deltas, one per run it touches, in the order runs first appear.
std::vector<RunDelta> RunDeltas(const Batch& batch);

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
  // Records how the run's command ended (replacing what was told before);
  // an error when there is no such run.
  virtual sys::Status SetOutcome(int64_t run, const Outcome& o);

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

  // For the collector alone (readers never call these). Ends as
  // interrupted every run whose collector is gone, at the time of its last
  // line (or its start), and returns how many. SQLite has one collector to
  // a file: every run still running is its predecessor's. In PostgreSQL the
  // store takes a lease as a collector (the runs it begins from then on are
  // its own) and closes the runs of collectors whose lease ran out.
  virtual sys::Result<int64_t> InterruptOrphans() { return int64_t{0}; }
  // Renews the lease taken by InterruptOrphans (call it every
  // kLeaseRenewalSeconds; it lasts kLeaseSeconds) and closes the runs of
  // collectors whose lease ran out meanwhile; returns how many. Nothing to
  // do for SQLite.
  virtual sys::Result<int64_t> RenewLease() { return int64_t{0}; }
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
