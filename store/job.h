// Jobs: what a machine runs again and again (a cron job, a deploy, an agent
// run), named by its certname and a job name. The name is what the client
// was given with -job, or else its command text. A job's cadence is learned
// from its recent starts, with no configuration: cron jobs start at a steady
// period, with jitter. A job whose next start is overdue by a tolerance is
// late (which covers a run that never came); one not seen for many periods
// is gone. An administrator may set a job's period by hand, or mute it (a
// muted job is never late nor gone: it is left alone).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// What the jobs page shows first comes first: failed and late before the
// rest.
enum class JobState { kFailed, kLate, kRunning, kOk, kGone };

// "failed", "late", "running", "ok", "gone"; empty for a value that names
// no state.
std::string_view JobStateName(JobState s);
std::optional<JobState> JobStateFromName(std::string_view name);

// How many recent starts a job's cadence is learned from, how many of its
// latest outcomes it keeps, and after how many periods with no start it is
// gone.
inline constexpr int kCadenceStarts = 16;
inline constexpr int kJobMarks = 30;
inline constexpr int kGonePeriods = 10;

// What a client tells of a run's job: at its start (StartRun), or with its
// outcome (EndRun) when it could not earlier.
struct JobStart {
  std::string job;      // any bytes; empty: the command text is the name
  std::string command;  // the command text, any bytes
};

// A job's learned cadence: no period until its starts show one.
struct Cadence {
  int64_t periodNs = 0;     // 0: none (too few starts, or no steady period)
  int64_t toleranceNs = 0;  // how far past the period a start may come
};

// The cadence that `startsNs` (a job's recent starts, oldest first, at most
// kCadenceStarts) show: the typical interval between starts when most
// intervals are near it (a missed run, twice the period, does not spoil it).
//
// The period is the median interval, once there are at least 3 intervals
// and two thirds of them lie within a quarter of the median: a missed run
// (an interval of about twice the period) or a run started by hand now and
// then does not spoil it, while starts by hand at no steady pace give no
// period at all. The tolerance is a quarter of the period, or four times
// the jitter seen (the median distance of those near intervals from the
// period) when that is more, and never more than the period: a job started
// every 2 s is late half a second after its start was due, a daily one
// some hours after, never minutes.
Cadence LearnCadence(const std::vector<int64_t>& startsNs);

// A job's state at a time: running while its latest run is open; else gone
// when its next start is overdue by kGonePeriods periods, late when it is
// overdue at all; else failed when its latest ended run failed (Failed), and
// ok.
struct Job {
  std::string cert;
  std::string name;
  JobState state = JobState::kOk;
  int64_t runs = 0;  // runs of it still in the store
  int64_t lastRun = 0;
  int64_t lastStartNs = 0;
  int64_t lastOkRun = 0;  // 0: none
  int64_t lastOkNs = 0;   // when that run ended
  int64_t lastFailRun = 0;
  int64_t lastFailNs = 0;
  // The period lateness is judged by: the one set by hand, or else the
  // learned one; 0 for none (never late).
  int64_t periodNs = 0;
  bool periodSet = false;  // set by hand
  bool muted = false;
  // When the next start becomes late; 0: never (no period, or muted).
  int64_t dueNs = 0;
  // The outcomes of the latest ended runs, newest first, at most kJobMarks:
  // 'o' for a run that did not fail, 'f' for one that did (store::Failed).
  std::string marks;
};

// Which jobs a reader wants, as the jobs page orders them: failed and late
// first, then running, ok and gone; within each, the latest start first.
struct JobFilter {
  std::string cert;  // a part of the certname; empty: any
  std::string text;  // a part of the certname or the job name (ASCII case folded); empty: any
  std::optional<JobState> state;
  int64_t nowNs = 0;  // the time states are judged at
  int limit = 100;
};

// A job whose next start is overdue, handed to the hook once for each
// start it waited after.
struct LateJob {
  std::string cert;
  std::string name;
  int64_t lastRun = 0;
  int64_t lastStartNs = 0;
  int64_t periodNs = 0;
  int64_t dueNs = 0;
};

// What an administrator sets on a job: each field left empty stays as it is.
struct JobRule {
  std::optional<bool> muted;
  std::optional<int64_t> periodNs;  // 0: back to the learned period
};

// Jobs in each state at one time, for /metrics.
struct JobCounts {
  int64_t failed = 0, late = 0, running = 0, ok = 0, gone = 0;
};

}  // namespace store
